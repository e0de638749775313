#pragma once
// A scratch folder of the test program's own for the object's life: its temporary files (TMPDIR),
// its home (HOME, with the XDG folders below it), its run-time folder and its data folder (APPDATA)
// are inside it, and it is removed when the object goes. Every test program makes one first thing
// in main, so that nothing a test writes lands in the machine's home or /tmp: not a test that
// forgets APPDATA, nor what a death test's child (a fresh run of the program, ending without its
// clean-up) leaves behind, since that child makes its own inside this one.
#include <QTemporaryDir>

#include <filesystem>

namespace corvalen::test {

class TestSandbox {
 public:
  TestSandbox();
  TestSandbox(const TestSandbox&) = delete;
  TestSandbox& operator=(const TestSandbox&) = delete;

  std::filesystem::path root() const;

 private:
  QTemporaryDir dir_;
};

}  // namespace corvalen::test
