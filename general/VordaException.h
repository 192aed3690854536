// VordaException: root of the system's exception classes.
//
// An exception carries a catalogue message template with named arguments
// ("%NAME"), the source position where it was raised, an optional system
// error number and an optional inner exception, and renders them as a brief
// text (users, result texts) or a full text (logs). Raise through VORDA_THROW
// so the thrown object is wrapped by boost::throw_exception and can be
// captured and rethrown through boost::exception_ptr. Texts returned by
// what() are owned by the exception and live as long as it does.
// Not thread-safe: an exception is used from one thread (caches are filled
// lazily without locking).
#ifndef VORDA_GENERAL_VORDAEXCEPTION_H
#define VORDA_GENERAL_VORDAEXCEPTION_H

#include <exception>
#include <map>
#include <sstream>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/throw_exception.hpp>

class VordaException : public std::exception {
 public:
  // An argument value: a text, or an int written in decimal.
  class ArgVal : public std::string {
   public:
    ArgVal(const char* value);
    ArgVal(const std::string& value);
    ArgVal(int value);
    virtual ~ArgVal();
  };

  // The definition of a message to raise. Neither the id nor the template is
  // copied: both must outlive the definition (catalogue texts or literals).
  // A later pair with the name of an earlier one replaces its value.
  class ArgsDef {
   public:
    ArgsDef(const char* id, const char* messageTemplate);
    ArgsDef(const char* id, const char* messageTemplate, const char* n1, const ArgVal& v1);
    ArgsDef(const char* id, const char* messageTemplate, const char* n1, const ArgVal& v1,
            const char* n2, const ArgVal& v2);
    ArgsDef(const char* id, const char* messageTemplate, const char* n1, const ArgVal& v1,
            const char* n2, const ArgVal& v2, const char* n3, const ArgVal& v3);
    ArgsDef(const char* id, const char* messageTemplate, const char* n1, const ArgVal& v1,
            const char* n2, const ArgVal& v2, const char* n3, const ArgVal& v3,
            const char* n4, const ArgVal& v4);
    ArgsDef(const char* id, const char* messageTemplate, const char* n1, const ArgVal& v1,
            const char* n2, const ArgVal& v2, const char* n3, const ArgVal& v3,
            const char* n4, const ArgVal& v4, const char* n5, const ArgVal& v5);
    // Five pairs, then (name, const char* value) pairs ended by a NULL name.
    ArgsDef(const char* id, const char* messageTemplate, const char* n1, const ArgVal& v1,
            const char* n2, const ArgVal& v2, const char* n3, const ArgVal& v3,
            const char* n4, const ArgVal& v4, const char* n5, const ArgVal& v5,
            const char* n6, const char* v6, ...);
    virtual ~ArgsDef();

    std::map<std::string, std::string> args;
    const char* id;
    const char* messageTemplate;

   private:
    void set(const char* name, const std::string& value);
  };

  VordaException();
  explicit VordaException(const char* message);
  // file must not be NULL; inner, when given, is cloned (cloneSelf).
  VordaException(const char* file, int line, const ArgsDef& definition,
                 const VordaException* inner);
  VordaException(const VordaException& other);
  VordaException& operator=(const VordaException&) = delete;  // copied, never assigned
  virtual ~VordaException();

  // The brief text (same as what(true)).
  const char* what() const noexcept override;
  virtual VordaException* cloneSelf() const;
  virtual void what(std::string& text, bool brief) const;
  // The cached text of that form: composed once, then the same pointer.
  virtual const char* what(bool brief) const;
  virtual std::string getProperty(std::string name) const;
  virtual void appendFormattedMessage(std::ostringstream& out, bool brief, const char* separator) const;
  virtual void appendSuffixInfo(std::ostringstream& out, bool brief, const char* separator) const;

  const VordaException* getInnerException() const;   // NULL when none
  const VordaException* getBaseException() const;    // innermost, or this
  std::string whatAmI() const;                       // class name, e.g. "IPCException"
  void dump() const;                                 // template and arguments to stderr
  int getErrorNumber() const { return errorNumber_; }
  const char* getMessageId() const { return messageId_; }
  const std::string& getSourceFile() const { return sourceFile_; }
  int getSourceLine() const { return sourceLine_; }

  // malloc copy; NULL for NULL or when memory runs out.
  static char* SafeStrdup(const char* text);

 protected:
  // For subclasses that record a system error number of their own.
  VordaException(const char* file, int line, const ArgsDef& definition,
                 const VordaException* inner, int errorNumber);

  boost::shared_ptr<VordaException> inner_;
  std::map<std::string, std::string> args_;
  const char* messageId_;
  int errorNumber_;
  std::string sourceFile_;
  int sourceLine_;
  char* template_;
  mutable char* fullText_;
  mutable char* briefText_;
};

// Raise an exception of class Cls from this source position through Boost's
// wrapper (copyable, rethrowable): VORDA_THROW(IPCException, def, NULL).
#define VORDA_THROW(Cls, definition, inner) \
  ::boost::throw_exception(Cls(__FILE__, __LINE__, (definition), (inner)))

#endif
