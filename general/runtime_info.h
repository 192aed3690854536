// runtime_info: the process-wide holder of the program's identity (product
// version, build number and date, program name and variant, server instance
// id), reached through Singleton<runtime_info>::Instance(). Also the
// process-wide version values and the per-user local data directory.
// Returned texts are copies owned by the caller. Main thread only.
#ifndef VORDA_GENERAL_RUNTIME_INFO_H
#define VORDA_GENERAL_RUNTIME_INFO_H

#include <string>

#include "general/ProductVersionID.h"
#include "general/Singleton.h"

// The built-in product identity.
constexpr int VORDA_VERSION_MAJOR = 9;
constexpr int VORDA_VERSION_MINOR = 6;
constexpr int VORDA_VERSION_RELEASE = 1;
constexpr int VORDA_VERSION_PATCH = 4;
constexpr int VORDA_BUILD_NUMBER = 1187;

// Process-wide versions, empty and invalid at start-up.
extern ProductVersionID exeVersionID;
extern ProductVersionID libVersionID;
extern ProductVersionID vordaVersionID;
extern ProductVersionID vordadVersionID;
extern ProductVersionID minExeVersionID;
extern ProductVersionID minLibVersionID;

// Build date text, built in.
extern const char main_compile_date[];
// Application-variant flag that nothing in these programs sets.
extern int interopServer;

class runtime_info {
 public:
  runtime_info();

  // The product version text; fills vordaVersionID with the built-in
  // version first when it is invalid.
  std::string getVordaVersion();
  std::string getVordaMajorVersion();
  std::string getVordaMinorVersion();
  std::string getVordaBuildNumber();
  std::string getVordaBuildDate();
  std::string getVordaExeVersion();
  std::string getMinLibVersion();
  std::string getServerVersion();
  std::string getProgramName();  // pname, or "VORDA" when unset
  bool isOLESupported();         // false
  int getAppVariantType();

  std::string getVordadInstanceID();
  void setVordadInstanceID(std::string id);

 private:
  std::string instanceId_;
};

// HOME/Brenmoor/VORDA/<name>, made level by level; "" when HOME is unset or
// empty or a level cannot be made.
std::string createLocalDirectory(const std::string& name);
// 0 created, 2 already there, 3 creation failed.
int createDir(const std::string& path);

#endif
