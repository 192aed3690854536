/*
 * Checks how the exceptions of the VordaException family compose their texts, keep an inner
 * exception and survive being cloned, copied and thrown. A test builds a Def from an id, a
 * template and name/value arguments, hands it to an exception together with a position and an
 * optional inner exception, and compares the brief form, what(true), or the full form,
 * what(false), with the exact text expected. The errno tests rely on thread-wide state, so they
 * set or provoke the error number right before the exception is constructed.
 */
#include "general/VordaException.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>

#include "general/BadPkcs11TokenPasswordException.h"
#include "general/DomainException.h"
#include "general/IPCException.h"
#include "general/SecureCommsException.h"
#include "general/runtime_info.h"

namespace {

using Def = VordaException::ArgsDef;

// Builds the tail that a full text ends with. It is put together at run time, so the expected
// strings follow the version and the build number without being edited.
std::string versionSuffix() {
  return "v" + Singleton<runtime_info>::Instance().getVordaVersion() + "(" +
         std::to_string(VORDA_BUILD_NUMBER) + ")";
}

// The text belongs to a temporary exception that dies at the end of the return statement.
// Returning std::string copies it in time; returning the bare pointer would leave it dangling.
std::string briefOf(const Def& def) { return VordaException(__FILE__, 1, def, nullptr).what(true); }

// In args a named placeholder is keyed by its name, and a positional one by its conversion letter
// plus its index, such as "s0" or "d1".
struct TemplateCase {
  const char* name;
  const char* messageTemplate;
  std::map<std::string, std::string> args;
  const char* expected;
};

// One counter runs over all the placeholders, whatever their kind. In "%s has %d" the keys are
// therefore s0 and d1, and in "%NAME %s" the %s is looked up as s1. A placeholder without a value
// becomes "?", while a percent sign followed by a space, a digit or the end of the text stays as
// it is.
TEST(VordaExceptionTemplate, FillsPlaceholders) {
  const TemplateCase cases[] = {
      {"named", "Quvet %ACTION failed: %STRERROR\n(Quvet key file=%KDBFILENAME)",
       {{"ACTION", "open"}, {"STRERROR", "no such file"}, {"KDBFILENAME", "/k/server.kdb"}},
       "Quvet open failed: no such file\n(Quvet key file=/k/server.kdb)"},
      {"second argument missing", "first %ONE then %TWO.", {{"ONE", "1"}}, "first 1 then ?."},
      {"doubled percent", "100%% sure", {}, "100% sure"},
      {"percent and space", "50% off", {}, "50% off"},
      {"percent at end", "all 100%", {}, "all 100%"},
      {"percent and digit is text", "width %5d here", {{"d0", "x"}}, "width %5d here"},
      {"positional s", "'%s' is not set", {{"s0", "HOME"}}, "'HOME' is not set"},
      {"positional s then d", "%s has %d", {{"s0", "file"}, {"d1", "7"}}, "file has 7"},
      {"d0 is not the second placeholder", "%s has %d", {{"s0", "file"}, {"d0", "7"}},
       "file has ?"},
      {"counter counts named placeholders", "%NAME %s", {{"NAME", "n"}, {"s1", "one"}}, "n one"},
      {"name runs over letters digits underscore", "[%A_b9]-", {{"A_b9", "v"}}, "[v]-"},
      {"name stops at other characters", "%X.%Y,%Z", {{"X", "1"}, {"Y", "2"}, {"Z", "3"}}, "1.2,3"},
      {"s0 spelled out is a name", "%s0", {{"s0", "direct"}}, "direct"},
      {"no placeholders", "plain text", {}, "plain text"},
      {"values are not re-read", "%A", {{"A", "%B"}, {"B", "no"}}, "%B"},
  };
  // The map is filled directly, so a case can hold any number of arguments, including none and
  // keys such as "d0".
  for (const auto& c : cases) {
    Def def("ID", c.messageTemplate);
    def.args = c.args;
    EXPECT_EQ(briefOf(def), c.expected) << c.name;
  }
}

// A missing template must give an empty string and not a null pointer, both for a
// default-constructed exception and for a Def with a null template.
TEST(VordaExceptionTemplate, NoTemplateGivesEmptyMessage) {
  VordaException none;
  EXPECT_STREQ(none.what(), "");
  Def def("ID", nullptr);
  EXPECT_EQ(briefOf(def), "");
}

// Values are kept as text whatever type they were passed in, so 42 is stored as "42".
TEST(VordaExceptionArgs, ConstructorsAndValues) {
  Def one("ID", "%A", "A", 42);
  EXPECT_EQ(one.args.at("A"), "42");
  Def negative("ID", "%A", "A", -7);
  EXPECT_EQ(negative.args.at("A"), "-7");
  Def fromString("ID", "%A", "A", std::string("text"));
  EXPECT_EQ(fromString.args.at("A"), "text");

  // A later pair with the same name replaces the earlier value.
  Def repeated("ID", "%A", "A", "first", "B", "b", "A", "second");
  EXPECT_EQ(repeated.args.size(), 2u);
  EXPECT_EQ(repeated.args.at("A"), "second");

  // Eight pairs are followed by a null name as terminator. The cast gives it the same type as the
  // other names, and it must add nothing to the text.
  Def many("ID", "%A%B%C%D%E%F%G%H", "A", "a", "B", "b", "C", "c", "D", "d", "E", "e", "F", "f",
           "G", "g", "H", "h", static_cast<const char*>(nullptr));
  EXPECT_EQ(briefOf(many), "abcdefgh");

  EXPECT_STREQ(one.id, "ID");
}

TEST(VordaExceptionText, BriefAndFullForms) {
  Def def("Error_Thing_G11NID", "could not open %NAME", "NAME", "x.dtc");
  int line = __LINE__ + 1;
  VordaException e(__FILE__, line, def, nullptr);

  EXPECT_STREQ(e.what(), "could not open x.dtc");
  EXPECT_STREQ(e.what(true), "could not open x.dtc");
  std::string full = e.what(false);
  // The full form is the class name, the message, the position as file(line) and the version, in
  // that order.
  EXPECT_EQ(full, std::string("VordaException: could not open x.dtc; ") + __FILE__ + "(" +
                      std::to_string(line) + "); " + versionSuffix());
  // The brief form never carries the position or the version.
  EXPECT_EQ(std::string(e.what(true)).find(__FILE__), std::string::npos);
  EXPECT_EQ(std::string(e.what(true)).find(versionSuffix()), std::string::npos);

  // Composed once per form: the same pointer every time.
  EXPECT_EQ(e.what(false), e.what(false));
  // Without an argument, what() hands out the very text cached for the brief form.
  EXPECT_EQ(e.what(true), e.what());

  std::string composed;
  e.what(composed, false);
  EXPECT_EQ(composed, full);

  EXPECT_STREQ(e.getMessageId(), "Error_Thing_G11NID");
  EXPECT_EQ(e.getProperty("NAME"), "x.dtc");
  // An unknown name gives an empty string, so a caller can't tell it from an argument that was set
  // to "".
  EXPECT_EQ(e.getProperty("OTHER"), "");
}

// The folders before "\src" are cut off, so C:\build\vorda\src\general\ipc.cpp is shown as
// \src\general\ipc.cpp and the text does not depend on where the program was built.
TEST(VordaExceptionText, SourcePathFromSrcFolder) {
  VordaException e("C:\\build\\vorda\\src\\general\\ipc.cpp", 12, Def("ID", "m"), nullptr);
  EXPECT_EQ(std::string(e.what(false)),
            "VordaException: m; \\src\\general\\ipc.cpp(12); " + versionSuffix());
}

// Without a position, its whole part is left out together with its separator, so the version
// follows the message directly.
TEST(VordaExceptionText, MessageOnlyConstructorHasNoPosition) {
  VordaException e("just this");
  EXPECT_STREQ(e.what(), "just this");
  EXPECT_EQ(std::string(e.what(false)), "VordaException: just this; " + versionSuffix());
}

TEST(VordaExceptionErrno, NoSystemTextWithoutErrorNumber) {
  // A number left behind by an earlier call would put its system text into the message, so it is
  // cleared first.
  errno = 0;
  IPCException e(__FILE__, 3, Def("ID", "socket() failed"), nullptr);
  EXPECT_EQ(e.getErrorNumber(), 0);
  EXPECT_STREQ(e.what(), "socket() failed");
  // The match must begin at offset 14, the length of "IPCException: ". The message then follows
  // the class name at once and is itself followed by the position, with no system text in between.
  EXPECT_EQ(std::string(e.what(false)).find("socket() failed; " + std::string(__FILE__)),
            std::string("IPCException: ").size());
}

// Gets a real EADDRINUSE by binding a second socket to an address on which the first one already
// listens.
TEST(VordaExceptionErrno, FailedBindShowsTheSystemText) {
  int a = socket(AF_INET, SOCK_STREAM, 0);
  int b = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port. getsockname then reads the chosen port back into
  // addr, so that the second bind asks for exactly that one.
  addr.sin_port = 0;
  ASSERT_EQ(bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(a, 1), 0);
  ASSERT_NE(bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The exception is built before the sockets are closed, because its constructor reads errno and
  // a call to close could change it.
  int line = __LINE__ + 1;
  IPCException e(__FILE__, line, Def("ID", "bind() failed"), nullptr);
  close(a);
  close(b);

  EXPECT_EQ(e.getErrorNumber(), EADDRINUSE);
  // The wording of the system text varies with platform and locale, so the expected text is
  // fetched instead of written out.
  std::string sys = strerror(EADDRINUSE);
  EXPECT_EQ(std::string(e.what(true)), "bind() failed; " + sys);
  EXPECT_EQ(std::string(e.what(false)), "IPCException: bind() failed; " + sys + "; " + __FILE__ +
                                            "(" + std::to_string(line) + "); " + versionSuffix());
}

// Although errno is set, an exception with an inner one reports 0: the cause is told by the inner
// exception, and the number may have nothing to do with it.
TEST(VordaExceptionErrno, InnerExceptionMeansNoErrnoOfItsOwn) {
  VordaException inner(__FILE__, 1, Def("ID", "inner"), nullptr);
  errno = ECONNREFUSED;
  IPCException e(__FILE__, 2, Def("ID", "outer"), &inner);
  EXPECT_EQ(e.getErrorNumber(), 0);
}

TEST(VordaExceptionInner, TextsChainAndCopiesShareTheInner) {
  // The chain is built from the cause outwards, since each constructor takes a pointer to an
  // exception that already exists.
  SecureCommsException root(__FILE__, 10, Def("ID", "handshake refused"), nullptr);
  IPCException middle(__FILE__, 20, Def("ID", "connect() to %HOST failed", "HOST", "db1"), &root);
  DomainException top(__FILE__, 30, Def("ID", "session lost"), &middle);

  // The inner exceptions are clones that keep their class.
  ASSERT_NE(top.getInnerException(), nullptr);
  EXPECT_NE(top.getInnerException(), &middle);
  EXPECT_EQ(top.getInnerException()->whatAmI(), "IPCException");
  EXPECT_EQ(top.getBaseException()->whatAmI(), "SecureCommsException");
  // An exception without an inner one is its own base, whereas getInnerException gives null for
  // it. Code that walks the chain must end on that null.
  EXPECT_EQ(root.getBaseException(), &root);
  EXPECT_EQ(root.getInnerException(), nullptr);

  // The brief texts are joined by line breaks, the outermost first.
  EXPECT_EQ(std::string(top.what(true)), "session lost\nconnect() to db1 failed\nhandshake refused");
  std::string full = top.what(false);
  std::string innerFull = top.getInnerException()->what(false);
  std::string ownFull = std::string("DomainException: session lost; ") + __FILE__ + "(30); " +
                        versionSuffix();
  // The full form nests: each level writes its own text with position and version, then the full
  // form of its inner exception.
  EXPECT_EQ(full, ownFull + "\n" + innerFull);
  EXPECT_EQ(innerFull.find("IPCException: connect() to db1 failed"), 0u);
  EXPECT_NE(innerFull.find("\nSecureCommsException: handshake refused"), std::string::npos);

  DomainException copy(top);
  EXPECT_EQ(copy.getInnerException(), top.getInnerException());  // shared
  // The two checks differ in kind: this one compares pointers, the next one compares characters.
  // Each copy owns its cached text, so a pointer from one copy must not be expected from the
  // other.
  EXPECT_NE(copy.what(false), top.what(false));                   // caches start empty
  EXPECT_EQ(std::string(copy.what(false)), full);
}

TEST(VordaExceptionClass, NamesAndClones) {
  Def def("ID", "m");
  VordaException v(__FILE__, 1, def, nullptr);
  DomainException d(__FILE__, 1, def, nullptr);
  SecureCommsException s(__FILE__, 1, def, nullptr);
  IPCException i(__FILE__, 1, def, nullptr);
  BadPkcs11TokenPasswordException b(__FILE__, 1, def, nullptr);
  // This array and the names run in parallel, and the loop bound is their length. A new class
  // needs an entry in both and a higher bound.
  const VordaException* all[] = {&v, &d, &s, &i, &b};
  const char* names[] = {"VordaException", "DomainException", "SecureCommsException",
                         "IPCException", "BadPkcs11TokenPasswordException"};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(all[k]->whatAmI(), names[k]);
    // cloneSelf gives an object that the caller owns, here released through the base class.
    std::unique_ptr<VordaException> clone(all[k]->cloneSelf());
    EXPECT_EQ(clone->whatAmI(), names[k]);
    // Only the beginning is compared. IPCException may add a system text after "m; " if errno
    // happens to be set here, and the check holds either way.
    EXPECT_EQ(std::string(clone->what(false)).find(std::string(names[k]) + ": m; "), 0u);
  }
}

TEST(VordaExceptionThrow, CopiedThroughBoostExceptionPtr) {
  boost::exception_ptr captured;
  int line = 0;
  try {
    // The macro records the line on which it stands, so this assignment must stay directly above
    // the throw.
    line = __LINE__ + 1;
    VORDA_THROW(SecureCommsException, Def("ID", "TLS %STEP failed", "STEP", "init"), nullptr);
  } catch (...) {
    captured = boost::current_exception();
  }
  ASSERT_TRUE(captured);
  try {
    // The captured exception is thrown anew and caught through its base class. Class name,
    // arguments and position must all have survived the copying, and the dynamic_cast shows that
    // the object was not cut down to the base.
    boost::rethrow_exception(captured);
    FAIL() << "nothing rethrown";
  } catch (const DomainException& e) {
    // The wrapper of the throw does not change the class name.
    EXPECT_EQ(e.whatAmI(), "SecureCommsException");
    EXPECT_NE(dynamic_cast<const SecureCommsException*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "TLS init failed");
    EXPECT_EQ(e.getProperty("STEP"), "init");
    EXPECT_EQ(e.getSourceLine(), line);
    EXPECT_EQ(e.getSourceFile(), __FILE__);
  }
  // The captured copy can be rethrown again.
  EXPECT_THROW(boost::rethrow_exception(captured), SecureCommsException);
}

TEST(VordaExceptionThrow, CaughtAsStdException) {
  try {
    VORDA_THROW(IPCException, Def("ID", "listen() failed"), nullptr);
  } catch (const std::exception& e) {
    // A system text may follow the message, depending on errno, so only the start is compared.
    EXPECT_EQ(std::string(e.what()).find("listen() failed"), 0u);
  }
}

TEST(VordaExceptionMisc, DumpAndSafeStrdup) {
  // The arguments are passed with B first, yet the dump lists A first because it follows the order
  // of the map. It shows the raw template with its placeholders unfilled.
  Def def("ID", "tmpl %B %A", "B", "2", "A", "1");
  VordaException e(__FILE__, 1, def, nullptr);
  testing::internal::CaptureStderr();
  e.dump();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tmpl %B %A\tA=\"1\"\n\tB=\"2\"\n");

  // With no template there is nothing to list, and a fixed text without a line break is written.
  VordaException empty;
  testing::internal::CaptureStderr();
  empty.dump();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown exception");

  EXPECT_EQ(VordaException::SafeStrdup(nullptr), nullptr);
  char* copy = VordaException::SafeStrdup("abc");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "abc");
  // The copy belongs to the caller and is released with free, not with delete.
  free(copy);
}

}  // namespace
