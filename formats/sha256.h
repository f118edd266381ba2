// SHA-256 (FIPS 180-4), for identifiers derived from the content of an image.
#pragma once

#include <array>
#include <cstdint>
#include <span>

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);
