// The steps of system-area programming: erasing the medium, laying out and
// marking the system blocks, writing one file image with verification, its
// version marks, and re-marking the rest of the reserved area.
#pragma once
#include <cstddef>
#include <cstdint>

#include "devlib/HvMp3.h"
#include "devlib/flash.h"
#include "fwimage/versions.h"

namespace hvmp3 {

// Good blocks after the CIS block that hold the boot manager's first copy.
constexpr std::uint32_t kBootBlocks = 3;

// Erases every free or file-coded block after the CIS block; a block that
// refuses becomes BLOCK_BAD. Advances the progress per erased block.
// False when the player stopped answering.
bool EraseMedium(unsigned char media, const FileSetView& files);

// Maps the reserved area as system blocks and the first three good blocks
// after the CIS block as the boot manager's, then writes every file-coded
// block of both with empty system pages. False when a write fails.
bool MarkSystemArea(unsigned char media, const FileSetView& files);

// Writes one image into the next system blocks from *cursor on, reading every
// block back; a block that reads back different is marked bad on the flash and
// the image block goes to the next system block. `bufferSize` bounds the image
// buffer (zero past the image), from which a partial last page and the
// always-written page 1 are taken. Leaves *cursor just after the last block written.
bool WriteSystemFile(const std::uint8_t* image, std::size_t length, std::size_t bufferSize, std::uint8_t code,
                     std::uint32_t* cursor, unsigned char media, const FileSetView& files);

// Writes the two version pairs into marker pages 2 to 5 of the first block of
// the reserved area that carries `code`.
bool WriteVersionMarks(unsigned char media, std::uint8_t code, const fw::VersionPairs& versions);

// Erases and re-marks, with `code`'s tag, every system-area block from `cursor`
// to the last block.
bool CloseReservedArea(unsigned char media, std::uint32_t cursor, std::uint8_t code, const FileSetView& files);

struct FileImages;
// Reads back what the next scan, the version reading and the player's boot will
// find, and holds it against what was written: the CIS block; system blocks
// exactly where the map has them (boot copies and reserved area), no more and no
// fewer than the configured area; every block of a file with that file's marks;
// and, for every present file, the versions written in the first block the
// version reading takes for it. Page writes carry no status of their own: this
// is how a write the flash did not keep shows up. False also when a read fails.
bool VerifySystemArea(unsigned char media, const FileSetView& files, const FileImages& images);

}  // namespace hvmp3
