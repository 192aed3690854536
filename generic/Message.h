// Message: the result value of the object-style layers, also thrown as an
// exception (FacilityMessage<N>) and caught as Message&.
//
// A Message is a cheap handle on a shared, reference-counted list of entries
// {text, error number, facility code}; copies share the list. The default
// value is a handle on the one shared success message: success() is the
// identity of that object, not equality of texts. operator char*() gives an
// interned copy of the text that the caller releases with Str_Delete_Ex.
// Single-threaded: the counts are changed without locking.
#ifndef VORDA_GENERIC_MESSAGE_H
#define VORDA_GENERIC_MESSAGE_H

#include <string>
#include <vector>

#include "generic/counted_ptr.h"

class IMessage {
 public:
  virtual std::string getText() const = 0;
  virtual int getEntryCount() const = 0;
  virtual const std::string& getEntryText(int index) const = 0;
  virtual int getEntryErrorNum(int index) const = 0;
  virtual bool failure() const = 0;
  virtual bool success() const = 0;

 protected:
  ~IMessage() {}
};

class MessageImp {
 public:
  struct Entry {
    std::string text;
    int errorNumber;
    int facilityCode;
  };
  MessageImp(const std::string& text, int errorNumber, int facilityCode);
  std::vector<Entry> entries;  // never empty
};

class Message : public IMessage {
 public:
  Message();  // the shared success message
  // A failure, even with error number 0 or the success text.
  Message(const std::string& text, int errorNumber, int facilityCode);
  Message(const Message& other) = default;
  Message& operator=(const Message& other) = default;

  static Message getSucceeded();

  std::string getText() const override;  // every entry's text followed by "\n"
  int getEntryCount() const override;
  // An index below 0 or not below the count selects the last entry.
  const std::string& getEntryText(int index) const override;
  int getEntryErrorNum(int index) const override;
  int getEntryFacilityCode(int index) const;
  bool failure() const override;
  bool success() const override;
  bool isSuccessMessage() const;
  operator bool() const { return isSuccessMessage(); }
  bool operator!() const { return !isSuccessMessage(); }

  // Appends an entry; on the shared success message this handle first gets
  // a list of its own (the shared message never changes).
  Message& store(const std::string& text, int errorNumber, int facilityCode);

  // NULL for success, else getText() as an interned text (Str_Delete_Ex).
  operator char*() const;

  static bool RegisterFacilityCode(const std::string& name, int code);
  static std::string GetFacilityName(int code);

 private:
  const MessageImp::Entry& entry(int index) const;
  arg::counted_ptr<MessageImp> imp_;
};

template <int N>
class FacilityMessage : public Message {
 public:
  FacilityMessage(const std::string& text, int errorNumber) : Message(text, errorNumber, N) {}
};

// Registers a facility name at static initialisation.
class FacilityCodeRegister {
 public:
  FacilityCodeRegister(const std::string& name, int code);
};

#endif
