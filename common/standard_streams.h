// The three standard descriptors, made sure of before a program opens its bus.
#pragma once

// Puts /dev/null, read-only, on any of descriptors 0, 1 and 2 that is closed, so that the bus
// never gets one of them and a write to a closed stream still fails.
void openStandardStreams();
