#ifndef SCAN_DECODE_SNIFF_H_
#define SCAN_DECODE_SNIFF_H_

// What a stored image is, told from its first bytes alone (never from a
// name or a claim of the uploader), and the names it is served under.

#include <cstdint>
#include <string>
#include <string_view>

namespace scan {

enum class ImageFormat { kUnknown, kTiff, kJpeg, kPng, kPdf };

// The number of leading bytes SniffFormat looks at.
inline constexpr size_t kSniffBytes = 8;

// The format whose signature `head` (the first bytes of the image) starts
// with: TIFF ("II*\0" or "MM\0*"), JPEG (FF D8 FF), PNG (its eight-byte
// signature), PDF ("%PDF-"); kUnknown for anything else.
ImageFormat SniffFormat(std::string_view head);

// "image/tiff", "image/jpeg", "image/png", "application/pdf", or
// "application/octet-stream" for kUnknown.
const char* MediaType(ImageFormat format);

// ".tif", ".jpg", ".png", ".pdf", or ".bin".
const char* FileExtension(ImageFormat format);

// A file name for the download of document `id`: the stored image name
// `nom_img_dna` kept to ASCII letters, digits, "-", "_" and "." (anything
// else becomes "_", leading dots are dropped, at most 100 characters),
// "document-<id>" when nothing remains, then the format's extension. Safe
// inside a quoted Content-Disposition parameter and on any file system.
std::string SafeFileName(std::string_view nom_img_dna, int32_t id, ImageFormat format);

}  // namespace scan

#endif  // SCAN_DECODE_SNIFF_H_
