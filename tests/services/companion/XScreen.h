#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Paints a picture with sharp edges, gradients and noise onto the root window of display, and
// reads the whole screen back as 0xRRGGBB values, row by row. Leaves the pointer in the
// top left corner.
std::vector<uint32_t> PaintAndRead(const std::string& display, int width, int height);
