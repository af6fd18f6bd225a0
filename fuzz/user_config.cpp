// The configuration file reader (app/UserConfig Load) on any file. Loading
// rewrites the file; loading that rewrite again changes nothing and skips no
// line of it (no ".bak" copy is made).
#include "FuzzSupport.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::App();
  static const std::string dir = fuzz::ScratchDirectory();
  const std::string path = dir + "zuvUserConfig.txt";
  fuzz::WriteScratchFile(path, data, size);

  UserConfig first;
  first.configFile = ToWide(path);
  first.Load();
  const std::string written = first.FileText();

  std::remove((path + ".bak").c_str());
  UserConfig second;
  second.configFile = ToWide(path);
  second.Load();
  if (second.FileText() != written) std::abort();
  if (access((path + ".bak").c_str(), F_OK) == 0) std::abort();
  return 0;
}
