// I2C_FUNCS, I2C_RDWR, I2C_SMBUS and I2C_PEC as i2c-dev serves them on a plain I2C adapter:
// combined messages run as transfers, SMBus built from such messages as the kernel builds it.
#include "bus/i2c_dev_requests.h"

#include "bus/transfers.h"
#include "run/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <string.h>

namespace {

constexpr unsigned long FUNCTIONALITY = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
constexpr __u32 RDWR_MESSAGES_MAX = I2C_RDWR_IOCTL_MAX_MSGS;
constexpr __u16 MESSAGE_MAX = 8192;
constexpr unsigned WIRE_ADDRESS_MASK = 0x7f;
constexpr size_t SMBUS_BUFFER_SIZE = I2C_SMBUS_BLOCK_MAX + 3;

// i2c-dev passes a message's address on unchecked; a 7-bit controller (i.MX, BCM2835) then
// puts its low 7 bits on the wire, all that its address byte or register holds.
int wireAddress(const i2c_msg &message) {
    return static_cast<int>(message.addr & WIRE_ADDRESS_MASK);
}

// One message on the bus: a write or read transfer to its address, traced as read and write
// are. The count moved, or -errno.
long runMessage(const BusFd &bus, const i2c_msg &message) {
    // The kernel's fault codes for an adapter without 10-bit addresses, and for a block length
    // told by the device, which this one does not offer.
    if (message.flags & I2C_M_TEN)
        return -EAFNOSUPPORT;
    if (message.flags & I2C_M_RECV_LEN)
        return -EOPNOTSUPP;
    // i2c-dev looks at no access mode: an adapter's descriptor transfers both ways.
    BusFd target = {bus.fd, O_RDWR, wireAddress(message), bus.ezo, bus.htu, false, false};
    long result = 0;
    if (message.flags & I2C_M_RD) {
        result = transferRead(target, message.buf, message.len);
        traceEvent(traceLineRead, target.address, message.len, message.buf,
                   result < 0 ? result : message.len);
    } else {
        result = transferWrite(target, message.buf, message.len);
        traceEvent(traceLineWrite, target.address, message.buf, message.len, result);
    }
    // A message is as long as it is on the bus: a device sends no short read.
    return result < 0 ? result : message.len;
}

// The messages in order, stopping at the first that fails, as an adapter does.
long runMessages(const BusFd &bus, i2c_msg *messages, __u32 count) {
    for (__u32 i = 0; i < count; ++i) {
        long result = runMessage(bus, messages[i]);
        if (result < 0)
            return result;
    }
    return count;
}

// SMBus packet error checking: CRC-8, x^8 + x^2 + x + 1, over the address byte and the bytes.
unsigned char pecOf(unsigned char crc, const i2c_msg &message) {
    unsigned char address = static_cast<unsigned char>(message.addr << 1 | (message.flags & 1));
    auto add = [&](unsigned char byte) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<unsigned char>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    };
    add(address);
    for (__u16 i = 0; i < message.len; ++i)
        add(message.buf[i]);
    return crc;
}

struct Smbus {
    i2c_msg messages[2];
    __u32 count;
    unsigned char out[SMBUS_BUFFER_SIZE];
    unsigned char in[SMBUS_BUFFER_SIZE];
};

// The messages the kernel sends for an SMBus transaction on a plain I2C adapter: to address 0
// before any address selection, as a new descriptor's client has it.
long buildSmbus(const BusFd &bus, const i2c_smbus_ioctl_data &args, Smbus *smbus) {
    __u16 address = static_cast<__u16>(bus.address < 0 ? 0 : bus.address);
    bool read = args.read_write == I2C_SMBUS_READ;
    i2c_smbus_data *data = args.data;
    i2c_msg &first = smbus->messages[0];
    i2c_msg &second = smbus->messages[1];
    // As the kernel does, the descriptor's 10-bit setting goes with each message.
    __u16 flags = bus.tenBit ? I2C_M_TEN : 0;
    first = {address, static_cast<__u16>(flags | (read ? I2C_M_RD : 0)), 1, smbus->out};
    second = {address, static_cast<__u16>(flags | I2C_M_RD), 0, smbus->in};
    smbus->count = read ? 2 : 1;
    smbus->out[0] = args.command;
    switch (args.size) {
    case I2C_SMBUS_QUICK:
        first.len = 0;
        smbus->count = 1;
        break;
    case I2C_SMBUS_BYTE:
        if (read)
            first.buf = smbus->in;
        smbus->count = 1;
        break;
    case I2C_SMBUS_BYTE_DATA:
        first.flags = flags;
        second.len = 1;
        if (!read) {
            smbus->out[1] = data->byte;
            first.len = 2;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        first.flags = flags;
        second.len = 2;
        if (!read || args.size == I2C_SMBUS_PROC_CALL) {
            smbus->out[1] = static_cast<unsigned char>(data->word & 0xff);
            smbus->out[2] = static_cast<unsigned char>(data->word >> 8);
            first.len = 3;
        }
        smbus->count = args.size == I2C_SMBUS_PROC_CALL ? 2 : smbus->count;
        break;
    case I2C_SMBUS_BLOCK_DATA:
        if (read)
            return -EOPNOTSUPP; // the device would tell the length: not offered
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
            return -EINVAL;
        first.len = static_cast<__u16>(data->block[0] + 2);
        memcpy(smbus->out + 1, data->block, data->block[0] + 1u);
        break;
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA:
        first.flags = flags;
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
            return -EINVAL;
        if (read) {
            second.len = data->block[0];
        } else {
            first.len = static_cast<__u16>(data->block[0] + 1);
            memcpy(smbus->out + 1, data->block + 1, data->block[0]);
        }
        break;
    default:
        return -EOPNOTSUPP; // block process call: a length told by the device
    }
    return 0;
}

void addPec(Smbus *smbus, bool *check, unsigned char *partial) {
    i2c_msg &first = smbus->messages[0];
    i2c_msg &last = smbus->messages[smbus->count - 1];
    if (!(first.flags & I2C_M_RD)) {
        if (smbus->count == 1)
            first.buf[first.len++] = pecOf(0, first);
        else
            *partial = pecOf(0, first);
    }
    *check = (last.flags & I2C_M_RD) != 0;
    if (*check)
        ++last.len;
}

long checkPec(Smbus *smbus, unsigned char partial) {
    i2c_msg &last = smbus->messages[smbus->count - 1];
    unsigned char received = last.buf[--last.len];
    return pecOf(partial, last) == received ? 0 : -EBADMSG;
}

void giveSmbus(const i2c_smbus_ioctl_data &args, const Smbus &smbus) {
    const unsigned char *in = smbus.in;
    switch (args.size) {
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
        args.data->byte = in[0];
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        args.data->word = static_cast<__u16>(in[0] | in[1] << 8);
        break;
    default:
        memcpy(args.data->block + 1, in, args.data->block[0]);
    }
}

bool usesData(const i2c_smbus_ioctl_data &args) {
    return args.size != I2C_SMBUS_QUICK &&
           !(args.size == I2C_SMBUS_BYTE && args.read_write == I2C_SMBUS_WRITE);
}

} // namespace

long i2cdevFuncs(unsigned long argument) {
    unsigned long *funcs = reinterpret_cast<unsigned long *>(argument);
    if (funcs == nullptr)
        return -EFAULT;
    *funcs = FUNCTIONALITY;
    return 0;
}

long i2cdevPec(BusFd *bus, unsigned long argument) {
    bus->pec = argument != 0;
    return 0;
}

long i2cdevRdwr(const BusFd &bus, unsigned long argument) {
    i2c_rdwr_ioctl_data *rdwr = reinterpret_cast<i2c_rdwr_ioctl_data *>(argument);
    if (rdwr == nullptr)
        return -EFAULT;
    if (rdwr->msgs == nullptr || rdwr->nmsgs == 0 || rdwr->nmsgs > RDWR_MESSAGES_MAX)
        return -EINVAL;
    for (__u32 i = 0; i < rdwr->nmsgs; ++i) {
        if (rdwr->msgs[i].len > MESSAGE_MAX)
            return -EINVAL;
        if (rdwr->msgs[i].len > 0 && rdwr->msgs[i].buf == nullptr)
            return -EFAULT;
    }
    // Each combined transfer is an exchange of its own, as each address selection is.
    exchangeBegin(wireAddress(rdwr->msgs[0]));
    if (exchangeCurrent().ioctlError)
        return -*exchangeCurrent().ioctlError;
    return runMessages(bus, rdwr->msgs, rdwr->nmsgs);
}

long i2cdevSmbus(const BusFd &bus, unsigned long argument) {
    i2c_smbus_ioctl_data *args = reinterpret_cast<i2c_smbus_ioctl_data *>(argument);
    if (args == nullptr)
        return -EFAULT;
    if (args->size > I2C_SMBUS_I2C_BLOCK_DATA ||
        (args->read_write != I2C_SMBUS_READ && args->read_write != I2C_SMBUS_WRITE))
        return -EINVAL;
    if (usesData(*args) && args->data == nullptr)
        return -EINVAL;
    i2c_smbus_ioctl_data call = *args;
    if (call.size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        call.size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (call.read_write == I2C_SMBUS_READ)
            call.data->block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    Smbus smbus = {};
    long result = buildSmbus(bus, call, &smbus);
    if (result < 0)
        return result;
    bool pec = bus.pec && call.size != I2C_SMBUS_QUICK && call.size != I2C_SMBUS_I2C_BLOCK_DATA;
    bool check = false;
    unsigned char partial = 0;
    if (pec)
        addPec(&smbus, &check, &partial);
    result = runMessages(bus, smbus.messages, smbus.count);
    if (result >= 0 && check)
        result = checkPec(&smbus, partial);
    if (result < 0)
        return result;
    // A quick read gives nothing back: its data, maybe null, is never touched.
    if ((call.read_write == I2C_SMBUS_READ || call.size == I2C_SMBUS_PROC_CALL) && usesData(call))
        giveSmbus(call, smbus);
    return 0;
}
