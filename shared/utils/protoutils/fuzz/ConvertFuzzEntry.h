#pragma once

// One fuzz input through the conversions: the input picks a received message type, parses the rest as that message
// (partially, as a damaged peer message may arrive), converts it to its plain record, bends the record's counts and
// enum members with a value taken from the input, and converts it back and to text. Shared by the libFuzzer target and
// the test that replays the checked-in seeds.
//
// Input layout: byte 0 selects the target, bytes 1..4 are the bending value (little-endian), the rest is the payload.

#include <cstddef>
#include <cstdint>

// Quiets the logger (fatal checks still end the process); call once before the first input.
void InitConversionFuzzing();

int FuzzConversions(const uint8_t* data, size_t size);

// The number of targets that byte 0 chooses from (taken modulo this).
int ConversionFuzzTargetCount();
