// The descriptors the simulated node has handed out, and what each has selected.
#pragma once

struct BusFd {
    int fd;
    int accessMode;
    int address; // -1 until one is selected (traced as 0xff, no 7-bit address)
    bool ezo;    // the devices on its node
    bool htu;
    bool pec;    // SMBus packet error checking, as I2C_PEC set it
    bool tenBit; // 10-bit addresses, as I2C_TENBIT set it: its transfers are then refused
};

bool descriptorsFull();
void descriptorAdd(const BusFd &fd);
BusFd *descriptorFind(int fd);
void descriptorRemove(BusFd *fd);
bool descriptorsAny();
