/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The two sensors of ezo-sensors as I2C slaves, on the virtual clock:
 *   htu21d   the HTU21D in no-hold mode: a trigger (0xF3, 0xF5), its address NACKed on reads
 *            until the conversion is done, then 3 bytes with their CRC-8.
 *   ezo-rtd  the EZO RTD circuit: the command "R", status 254 while it is processing, then
 *            status 1 and the reading as text; 255 with nothing asked, 2 for other commands.
 * They answer as i2c-sim's models do (i2c_sim/devices), message by message.
 * Properties choose the case, at -device or later through the monitor's qom-set:
 *   temperature, humidity  htu21d's values, in thousandths (m°C, thousandths of %RH)
 *   reading                ezo-rtd's text; step (thousandths) added to it at each reading taken
 *   busy                   the next reads refused (htu21d) or answered 254 (ezo-rtd) after the
 *                          processing time
 *   absent                 its address NACKed, as a sensor that is not there (or no device)
 */
#include "qemu/osdep.h"
#include "hw/i2c/i2c.h"
#include "qemu/module.h"
#include "qemu/timer.h"
#include "qom/object.h"

#include "qapi/visitor.h"

#include <math.h>

#define TYPE_HTU21D "htu21d"
#define TYPE_EZO_RTD "ezo-rtd"
OBJECT_DECLARE_SIMPLE_TYPE(HTU21DState, HTU21D)
OBJECT_DECLARE_SIMPLE_TYPE(EzoRtdState, EZO_RTD)

/* A NACK, as the event and send hooks tell it to the bus. */
#define REFUSE 1

/* Properties that the monitor may set while the board runs: qdev's own are fixed once realized. */
/* A visitor reads or writes the field alike. */
static void visit_int32(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    visit_type_int32(v, name, opaque, errp);
}

static void add_int32(Object *obj, const char *name, int32_t *field)
{
    object_property_add(obj, name, "int32", visit_int32, visit_int32, NULL, field);
}

static void visit_bool(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    visit_type_bool(v, name, opaque, errp);
}

static void add_bool(Object *obj, const char *name, bool *field)
{
    object_property_add(obj, name, "bool", visit_bool, visit_bool, NULL, field);
}

/* HTU21D */

#define HTU21D_TRIGGER_TEMPERATURE 0xF3
#define HTU21D_TRIGGER_HUMIDITY 0xF5
/* The longest conversions at the power-on resolution (RH 12 bit, T 14 bit). */
#define HTU21D_TEMPERATURE_NS (50 * SCALE_MS)
#define HTU21D_HUMIDITY_NS (16 * SCALE_MS)
#define HTU21D_HUMIDITY_TYPE_BIT 0x02
#define HTU21D_RESULT_SIZE 3

struct HTU21DState {
    I2CSlave parent_obj;
    int32_t temperature; /* m°C */
    int32_t humidity;    /* thousandths of %RH */
    uint32_t busy_left;
    bool absent;
    uint32_t sent; /* bytes of the write under way */
    uint8_t command;
    bool pending;
    bool pending_humidity;
    int64_t done_ns;
    uint8_t result[HTU21D_RESULT_SIZE];
    uint32_t position;
};

static uint8_t htu21d_crc8(const uint8_t *bytes, size_t count)
{
    unsigned crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80) ? ((crc << 1) ^ 0x31) : (crc << 1);
        }
    }
    return crc & 0xFF;
}

/* The code nearest to the value, in steps of 4: the two low bits carry the status. */
static unsigned htu21d_code(double value, double offset, double span)
{
    double code = round((value - offset) * 65536.0 / span / 4.0) * 4.0;
    if (!(code >= 0.0)) {
        code = 0.0;
    }
    if (code > 65532.0) {
        code = 65532.0;
    }
    return (unsigned)code;
}

static void htu21d_make_result(HTU21DState *s)
{
    unsigned code;
    if (s->pending_humidity) {
        code = htu21d_code(s->humidity / 1000.0, -6.0, 125.0) | HTU21D_HUMIDITY_TYPE_BIT;
    } else {
        code = htu21d_code(s->temperature / 1000.0, -46.85, 175.72);
    }
    s->result[0] = code >> 8;
    s->result[1] = code & 0xFF;
    s->result[2] = htu21d_crc8(s->result, 2);
    s->position = 0;
}

static int htu21d_event(I2CSlave *i2c, enum i2c_event event)
{
    HTU21DState *s = HTU21D(i2c);
    int64_t now = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);

    if (s->absent && (event == I2C_START_SEND || event == I2C_START_RECV)) {
        return REFUSE;
    }
    switch (event) {
    case I2C_START_SEND:
        s->sent = 0;
        return 0;
    case I2C_START_RECV:
        /* No hold master: the address is NACKed until the result is there. */
        if (!s->pending || now < s->done_ns) {
            return REFUSE;
        }
        if (s->busy_left > 0) {
            s->busy_left--;
            return REFUSE;
        }
        htu21d_make_result(s);
        s->pending = false;
        return 0;
    case I2C_FINISH:
        /* A trigger counts as a whole one-byte write, as the simulator takes it. */
        if (s->sent == 1) {
            s->pending = true;
            s->pending_humidity = s->command == HTU21D_TRIGGER_HUMIDITY;
            s->done_ns = now + (s->pending_humidity ? HTU21D_HUMIDITY_NS : HTU21D_TEMPERATURE_NS);
        }
        s->sent = 0;
        return 0;
    default:
        return 0;
    }
}

/* Only the triggers the programs send: everything else is NACKed, as in the simulator. */
static int htu21d_send(I2CSlave *i2c, uint8_t data)
{
    HTU21DState *s = HTU21D(i2c);

    if (s->sent > 0 ||
        (data != HTU21D_TRIGGER_TEMPERATURE && data != HTU21D_TRIGGER_HUMIDITY)) {
        s->sent = 0;
        return REFUSE;
    }
    s->command = data;
    s->sent = 1;
    return 0;
}

static uint8_t htu21d_recv(I2CSlave *i2c)
{
    HTU21DState *s = HTU21D(i2c);

    return s->position < HTU21D_RESULT_SIZE ? s->result[s->position++] : 0xFF;
}

static void htu21d_init(Object *obj)
{
    HTU21DState *s = HTU21D(obj);

    s->temperature = 21500;
    s->humidity = 45000;
    add_int32(obj, "temperature", &s->temperature);
    add_int32(obj, "humidity", &s->humidity);
    object_property_add_uint32_ptr(obj, "busy", &s->busy_left, OBJ_PROP_FLAG_READWRITE);
    add_bool(obj, "absent", &s->absent);
}

static void htu21d_class_init(ObjectClass *klass, void *data)
{
    I2CSlaveClass *k = I2C_SLAVE_CLASS(klass);

    k->event = htu21d_event;
    k->send = htu21d_send;
    k->recv = htu21d_recv;
}

/* EZO RTD */

#define EZO_SUCCESS 1
#define EZO_SYNTAX_ERROR 2
#define EZO_PROCESSING 254
#define EZO_NO_DATA 255
#define EZO_READING_NS (600 * SCALE_MS)
#define EZO_COMMAND_MAX 40
#define EZO_REPLY_MAX 64

enum { EZO_NOTHING, EZO_READING, EZO_SYNTAX };

struct EzoRtdState {
    I2CSlave parent_obj;
    char *reading;
    int32_t step;
    uint32_t taken; /* readings answered, for the step */
    uint32_t busy_left;
    bool absent;
    bool writing;
    uint32_t length;
    uint8_t command[EZO_COMMAND_MAX];
    int pending;
    int64_t command_ns;
    uint8_t reply[EZO_REPLY_MAX];
    uint32_t reply_length;
    uint32_t position;
};

static bool ezo_is_read_command(const EzoRtdState *s)
{
    uint32_t count = s->length;
    /* A terminating NUL, as some hosts send, is not part of the command. */
    while (count > 0 && s->command[count - 1] == '\0') {
        --count;
    }
    return count == 1 && (s->command[0] == 'R' || s->command[0] == 'r');
}

static uint8_t ezo_status(EzoRtdState *s, int64_t now)
{
    if (s->pending == EZO_SYNTAX) {
        return EZO_SYNTAX_ERROR;
    }
    if (s->pending != EZO_READING) {
        return EZO_NO_DATA;
    }
    if (now - s->command_ns < EZO_READING_NS) {
        return EZO_PROCESSING;
    }
    if (s->busy_left > 0) {
        s->busy_left--;
        return EZO_PROCESSING;
    }
    return EZO_SUCCESS;
}

/* The reading's text, or with a step, its value plus a step for each reading before. */
static size_t ezo_reading_text(EzoRtdState *s, char *text, size_t size)
{
    const char *reading = s->reading ? s->reading : "21.500";
    int64_t value;
    uint64_t magnitude;

    if (s->step == 0) {
        return (size_t)snprintf(text, size, "%s", reading);
    }
    value = llround(g_ascii_strtod(reading, NULL) * 1000.0) + (int64_t)s->step * s->taken;
    magnitude = value < 0 ? (uint64_t)-value : (uint64_t)value;
    return (size_t)snprintf(text, size, "%s%" PRIu64 ".%03" PRIu64, value < 0 ? "-" : "",
                            magnitude / 1000, magnitude % 1000);
}

static void ezo_make_reply(EzoRtdState *s, int64_t now)
{
    uint8_t status = ezo_status(s, now);
    char text[EZO_REPLY_MAX];
    size_t length = ezo_reading_text(s, text, sizeof(text));

    if (status != EZO_PROCESSING) {
        s->pending = EZO_NOTHING;
    }
    s->reply[0] = status;
    s->reply_length = 1;
    if (status == EZO_SUCCESS) {
        length = MIN(length, EZO_REPLY_MAX - 1);
        memcpy(s->reply + 1, text, length);
        s->reply_length += length;
        s->taken++;
    }
    s->position = 0;
}

static int ezo_event(I2CSlave *i2c, enum i2c_event event)
{
    EzoRtdState *s = EZO_RTD(i2c);
    int64_t now = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);

    if (s->absent && (event == I2C_START_SEND || event == I2C_START_RECV)) {
        return REFUSE;
    }
    switch (event) {
    case I2C_START_SEND:
        s->writing = true;
        s->length = 0;
        return 0;
    case I2C_START_RECV:
        s->writing = false;
        ezo_make_reply(s, now);
        return 0;
    case I2C_FINISH:
        /* Its address alone starts nothing. */
        if (s->writing && s->length > 0) {
            s->pending = ezo_is_read_command(s) ? EZO_READING : EZO_SYNTAX;
            s->command_ns = now;
        }
        s->writing = false;
        return 0;
    default:
        return 0;
    }
}

/* Any text is taken; what does not fit is no command it knows. */
static int ezo_send(I2CSlave *i2c, uint8_t data)
{
    EzoRtdState *s = EZO_RTD(i2c);

    if (s->length < EZO_COMMAND_MAX) {
        s->command[s->length] = data;
    }
    if (s->length < UINT32_MAX) {
        s->length++;
    }
    return 0;
}

/* The status byte, the text, then NUL filler. */
static uint8_t ezo_recv(I2CSlave *i2c)
{
    EzoRtdState *s = EZO_RTD(i2c);

    return s->position < s->reply_length ? s->reply[s->position++] : 0;
}

static char *ezo_get_reading(Object *obj, Error **errp)
{
    EzoRtdState *s = EZO_RTD(obj);

    return g_strdup(s->reading ? s->reading : "21.500");
}

static void ezo_set_reading(Object *obj, const char *value, Error **errp)
{
    EzoRtdState *s = EZO_RTD(obj);

    g_free(s->reading);
    s->reading = g_strdup(value);
    s->taken = 0;
}

static void ezo_init(Object *obj)
{
    EzoRtdState *s = EZO_RTD(obj);

    object_property_add_str(obj, "reading", ezo_get_reading, ezo_set_reading);
    add_int32(obj, "step", &s->step);
    object_property_add_uint32_ptr(obj, "busy", &s->busy_left, OBJ_PROP_FLAG_READWRITE);
    add_bool(obj, "absent", &s->absent);
}

static void ezo_finalize(Object *obj)
{
    g_free(EZO_RTD(obj)->reading);
}

static void ezo_class_init(ObjectClass *klass, void *data)
{
    I2CSlaveClass *k = I2C_SLAVE_CLASS(klass);

    k->event = ezo_event;
    k->send = ezo_send;
    k->recv = ezo_recv;
}

static const TypeInfo ezo_sensor_types[] = {
    {
        .name = TYPE_HTU21D,
        .parent = TYPE_I2C_SLAVE,
        .instance_size = sizeof(HTU21DState),
        .instance_init = htu21d_init,
        .class_init = htu21d_class_init,
    },
    {
        .name = TYPE_EZO_RTD,
        .parent = TYPE_I2C_SLAVE,
        .instance_size = sizeof(EzoRtdState),
        .instance_init = ezo_init,
        .instance_finalize = ezo_finalize,
        .class_init = ezo_class_init,
    },
};

DEFINE_TYPES(ezo_sensor_types)
