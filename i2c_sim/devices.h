// The simulated devices. Each answers one transfer: the count, or -errno when it NACKs.
#pragma once

#include "scenario.h"

#include <stddef.h>

constexpr int EZO_RTD_ADDRESS = 0x66;
constexpr int HTU21D_ADDRESS = 0x40;

long ezoWrite(const unsigned char *bytes, size_t count, const Exchange &exchange);
long ezoRead(unsigned char *buffer, size_t count, const Exchange &exchange);

long htu21dWrite(const unsigned char *bytes, size_t count, const Exchange &exchange);
long htu21dRead(unsigned char *buffer, size_t count, const Exchange &exchange);

// What the devices report when the scenario gives no value: a room drifting slowly.
double roomTemperature();
double roomHumidity();
