#pragma once

// The compressed forms of stored blobs (see models/packed_form.h), made at publish beside each
// blob: the object itself is a blob like any other, named by its own SHA-256, and
//   blobs/<first two hex digits>/<sha256>.packed
// says which object holds the blob's chunks and how (empty: compressing saved too little).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/content_chunks.h"
#include "base/result.h"
#include "models/packed_form.h"

namespace orvo::service {

// zstd's level for release chunks: decoding is as fast at any level; 19 would shrink binaries about
// 13% more than 12 but takes some twenty times as long to publish them.
inline constexpr int kDefaultPackingLevel = 12;

[[nodiscard]] std::filesystem::path packedFormPath(const std::filesystem::path& blobs, const std::string& digest);

// Makes the compressed form of blob `digest` (cut into `cuts`) at zstd `level`, unless the blob
// already has one; a chunk is compressed only where that saves kPackedSavingMinimum of it, and
// the form is kept only where it saves that much of the whole file.
[[nodiscard]] Result<void> packBlob(const std::filesystem::path& blobs, const std::string& digest,
                                    const std::vector<chunks::Chunk>& cuts, int level);

// The blob's compressed form; nothing when it has none (or was published before them).
[[nodiscard]] Result<std::optional<models::PackedForm>> readPackedForm(const std::filesystem::path& blobs,
                                                                       const std::string& digest);

}  // namespace orvo::service
