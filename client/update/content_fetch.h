#pragma once

// The fetch of a file's bytes by their hash from the content hosts: in the file's compressed form
// where the service has one (whole frames; a part of a frame, as a resumed download may need, is
// fetched as it is), else as it is.

#include <cstdint>
#include <set>

#include "base/result.h"
#include "client/update/content_hosts.h"
#include "client/update/content_list.h"
#include "client/update/transfer.h"

namespace orvo {

// Where an update takes content from by hash.
struct ContentSource {
  ContentHosts& hosts;
  const ContentList& list;
};

// Bytes [first, end) of `transfer`'s file into the transfer, in order. The hosts that sent any
// of them are added to `served`. Errors as ContentHosts::fetch gives them: ErrorKind::Invalid
// when a host sent bytes that do not decode to the file's chunks.
[[nodiscard]] Result<void> fetchContent(const ContentSource& source, Transfer& transfer, std::uint64_t first,
                                        std::uint64_t end, std::set<std::size_t>& served);

}  // namespace orvo
