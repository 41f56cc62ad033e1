// The reader's flash: the template store as bytes, and those bytes kept in a
// file under the system root, so a reader remembers its fingers across runs.
//
// Image: "ZVMF", version 1, slot count (1 byte), seed and issued counter
// (8 bytes each, little-endian), then per slot a used byte and, when used,
// the 32-byte identifier, the finger name's length (1 byte) and its bytes;
// last the first 8 bytes of an HMAC-SHA256 over everything before (a torn or
// foreign file reads as an empty chip, never as a half store).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vr_moc.h"

// Empty when the store cannot be imaged (a finger name over
// VR_FINGER_NAME_MAX bytes): the save then fails and the change is undone.
std::vector<uint8_t> vr_moc_flash_image(const vr_moc_state& s);
// Fills slots, seed and issued from an image; false (state untouched) when
// the image is malformed.
bool vr_moc_flash_parse(const uint8_t* bytes, size_t n, vr_moc_state* s);

// The file: written whole to a side file and moved over the old one.
bool vr_moc_flash_write(const std::string& win_path, const std::vector<uint8_t>& image);
std::optional<std::vector<uint8_t>> vr_moc_flash_read(const std::string& win_path);
