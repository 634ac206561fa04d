/*
 * Sums, checks, writes and reads the list of frames that describes a file's compressed object.
 * Text becomes a JSON value and then a form, and bad input on that way comes back as an error
 * result. Reading tests only JSON types and number ranges; whether the frames fit a certain file
 * is a separate check, which needs the file's size from the caller.
 */
#include "models/packed_form.h"

#include <cstdint>
#include <stdexcept>

#include "base/content_chunks.h"
#include "base/json_read.h"
#include "base/sha256.h"

namespace orvo::models {

std::uint64_t PackedForm::storedSize() const {
  std::uint64_t n = 0;
  for (const auto& f : frames) n += f.stored;
  return n;
}

std::uint64_t PackedForm::fileSize() const {
  std::uint64_t n = 0;
  for (const auto& f : frames) n += f.size;
  return n;
}

Result<void> checkPackedForm(const PackedForm& form, std::uint64_t file_size) {
  if (!isSha256Hex(form.object)) return fail("the compressed form names no valid object", ErrorKind::Invalid);
  for (const auto& f : form.frames) {
    // Zero is refused before the next test, where 0 stored for 0 bytes would count as plain.
    if (f.size == 0 || f.size > chunks::kMaxSize) {
      return fail("the compressed form has a chunk of " + std::to_string(f.size) + " bytes", ErrorKind::Invalid);
    }
    // For a chunk of 1000 bytes, 940 stored passes, 960 is refused for saving under 5 percent, and
    // 1000 passes as plain.
    if (!f.plain() && (f.stored == 0 || f.stored > f.size * (1 - kPackedSavingMinimum))) {
      return fail("the compressed form has a frame of " + std::to_string(f.stored) + " bytes for a chunk of " +
                      std::to_string(f.size),
                  ErrorKind::Invalid);
    }
  }
  // A form without frames therefore fits only an empty file.
  if (form.fileSize() != file_size) {
    return fail("the compressed form is of " + std::to_string(form.fileSize()) + " bytes, the file of " +
                    std::to_string(file_size),
                ErrorKind::Invalid);
  }
  return {};
}

std::string packedFormJson(const PackedForm& form) {
  nlohmann::json frames = nlohmann::json::array();
  for (const auto& f : form.frames) frames.push_back({f.stored, f.size});
  return nlohmann::json{{"object", form.object}, {"frames", std::move(frames)}}.dump();
}

Result<PackedForm> parsePackedForm(std::string_view json) {
  auto j = readJson(json);
  if (!j) return fail(wrap("unreadable compressed form: ", j.error()));
  return packedFormFromJson(*j);
}

namespace {

// A frame's byte count: a whole number that fits, never a fraction or one cut to fit.
std::uint32_t frameCount(const nlohmann::json& value) {
  // The range is tested at 64 bits before narrowing, since 4294967296 would otherwise become 0.
  // packedFormFromJson catches the throw.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
    throw std::out_of_range("a frame's size is not a whole number of up to 32 bits");
  }
  return value.get<std::uint32_t>();
}

}  // namespace

Result<PackedForm> packedFormFromJson(const nlohmann::json& j) {
  // at() throws on a missing member and get() on a wrong type, so the one handler below covers
  // them all.
  try {
    PackedForm form{j.at("object").get<std::string>(), {}};
    for (const auto& f : j.at("frames")) {
      form.frames.push_back({frameCount(f.at(0)), frameCount(f.at(1))});
    }
    return form;
  } catch (const std::exception& e) {
    return fail(std::string("unreadable compressed form: ") + e.what(), ErrorKind::Invalid);
  }
}

}  // namespace orvo::models
