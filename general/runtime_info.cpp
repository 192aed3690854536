/*
 * Reports the running program's identity from process-wide version objects, built-in constants and
 * two weakly linked symbols, and makes the per-user data directory. While vordaVersionID is
 * invalid the product version getters use the built-in one; getVordaVersion also stores it, the
 * major and minor getters only read it. createLocalDirectory extends its path step by step through
 * createDir and stops at the first result 3.
 */
#include "general/runtime_info.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "general/strings.h"
#include "general/sys_if.h"

ProductVersionID exeVersionID;
ProductVersionID libVersionID;
ProductVersionID vordaVersionID;
ProductVersionID vordadVersionID;
ProductVersionID minExeVersionID;
ProductVersionID minLibVersionID;

// __DATE__ is the day this unit was compiled, so it changes only when this unit is rebuilt.
extern const char main_compile_date[] = __DATE__;
int interopServer = 0;

// The name is defined by each program's main unit, the flag by the IPC unit.
// Weak references keep this unit free of both: a program linked without
// them (a unit test) reads them as unset.
extern const char* pname __attribute__((weak));
extern int runAsVordanet __attribute__((weak));

namespace {

// An undefined weak symbol has a null address, so the address is tested before the value is read.
const char* programName() { return &pname != nullptr ? pname : nullptr; }
bool variantFlag() { return &runAsVordanet != nullptr && runAsVordanet != 0; }

const ProductVersionID& builtInVersion() {
  static const ProductVersionID version(VORDA_VERSION_MAJOR, VORDA_VERSION_MINOR,
                                        VORDA_VERSION_RELEASE, VORDA_VERSION_PATCH);
  return version;
}

const ProductVersionID& currentVersion() {
  return vordaVersionID.isValid() ? vordaVersionID : builtInVersion();
}

}  // namespace

runtime_info::runtime_info() {}

std::string runtime_info::getVordaVersion() {
  if (!vordaVersionID.isValid()) vordaVersionID = builtInVersion();
  return vordaVersionID.getString();
}

std::string runtime_info::getVordaMajorVersion() { return std::to_string(currentVersion().getMajor()); }
std::string runtime_info::getVordaMinorVersion() { return std::to_string(currentVersion().getMinor()); }
std::string runtime_info::getVordaBuildNumber() { return std::to_string(VORDA_BUILD_NUMBER); }
std::string runtime_info::getVordaBuildDate() { return main_compile_date; }
std::string runtime_info::getVordaExeVersion() { return exeVersionID.getString(); }
std::string runtime_info::getMinLibVersion() { return minLibVersionID.getString(); }
std::string runtime_info::getServerVersion() { return vordadVersionID.getString(); }

std::string runtime_info::getProgramName() {
  const char* name = programName();
  return name != nullptr && *name != '\0' ? name : "VORDA";
}

bool runtime_info::isOLESupported() { return false; }

int runtime_info::getAppVariantType() {
  // The flags outrank the name: with runAsVordanet set, even "STORECTL" yields 3.
  if (variantFlag()) return 3;
  if (interopServer) return 7;
  const char* name = programName();
  if (name == nullptr || *name == '\0') return 0;
  static const struct {
    const char* name;
    int variant;
  } variants[] = {{"VORDA_DB_SERVER", 2}, {"STORECTL", 5}, {"VORDA", 1}};
  for (const auto& v : variants)
    if (strcmp(name, v.name) == 0) return v.variant;
  return 0;
}

std::string runtime_info::getVordadInstanceID() { return instanceId_; }
void runtime_info::setVordadInstanceID(std::string id) { instanceId_ = std::move(id); }

int createDir(const std::string& path) {
  if (sys_unix_mkdir(path.c_str(), 0777) == 0) return 0;
  // errno is saved at once because the stat call may overwrite it.
  int error = errno;
  struct stat info;
  // EEXIST is also reported for a plain file of that name, which must count as a failure.
  if (error == EEXIST && sys_unix_stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return 2;
  return 3;
}

std::string createLocalDirectory(const std::string& name) {
  char* home = sys_unix_get_env_literal("HOME");
  std::string path = home != nullptr ? home : "";
  Str_Delete_Ex(nullptr, home);
  if (path.empty()) return std::string();
  // mkdir makes one level at a time. For HOME=/u and name "x" the steps are /u/Brenmoor,
  // /u/Brenmoor/VORDA and /u/Brenmoor/VORDA/x; the bare "/" marks where name is added.
  for (const char* level : {"/Brenmoor", "/VORDA", "/"}) {
    path += level;
    if (level[1] == '\0') path += name;
    if (createDir(path) == 3) return std::string();
  }
  return path;
}
