// The simulated devices. Each answers one transfer: the count, or -errno when it NACKs.
#pragma once

#include "build_settings.h"
#include "scenario/scenario.h"

#include <stddef.h>

long ezoWrite(const unsigned char *bytes, size_t count, const Exchange &exchange);
long ezoRead(unsigned char *buffer, size_t count, const Exchange &exchange);

long htu21dWrite(const unsigned char *bytes, size_t count, const Exchange &exchange);
long htu21dRead(unsigned char *buffer, size_t count, const Exchange &exchange);

// What the devices report when the scenario gives no value: a room drifting slowly.
double roomTemperature();
double roomHumidity();
