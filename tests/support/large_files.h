#pragma once

namespace orvo::test {

// Held by a test that writes a gibibyte or more, for as long as its files exist. Such tests take
// turns across the suite's processes: side by side they would need several gibibytes at once,
// more than a build machine's disk may have to spare.
class LargeFilesTurn {
 public:
  LargeFilesTurn();
  ~LargeFilesTurn();
  LargeFilesTurn(const LargeFilesTurn&) = delete;
  LargeFilesTurn& operator=(const LargeFilesTurn&) = delete;

 private:
  int m_fd;
};

}  // namespace orvo::test
