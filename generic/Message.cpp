/*
 * Implements a result value as a handle on a counted list of entries, with one shared object
 * standing for success. Comparing addresses with that object is the test for success, so store
 * never appends to it but gives the handle a new list first. The entry accessors go through entry,
 * which keeps an index in range. Facility names live in a separate process-wide table that the
 * registrar objects at the end fill during static initialisation.
 */
#include "generic/Message.h"

#include <map>

#include "general/debug.h"
#include "general/strings.h"

namespace {

const char kSuccessText[] = "Operation completed successfully";

// The shared success implementation: made on first use, released at exit.
const arg::counted_ptr<MessageImp>& successImp() {
  static const arg::counted_ptr<MessageImp> imp(new MessageImp(kSuccessText, 0, 0));
  return imp;
}

// Kept to process exit on purpose: registrars of other units may run late.
std::map<int, std::string>& facilityTable() {
  static std::map<int, std::string>* table = new std::map<int, std::string>();
  return *table;
}

}  // namespace

MessageImp::MessageImp(const std::string& text, int errorNumber, int facilityCode)
    : entries{Entry{text, errorNumber, facilityCode}} {}

Message::Message() : imp_(successImp()) {}

Message::Message(const std::string& text, int errorNumber, int facilityCode)
    : imp_(new MessageImp(text, errorNumber, facilityCode)) {}

Message Message::getSucceeded() { return Message(); }

bool Message::isSuccessMessage() const { return imp_.get() == successImp().get(); }
bool Message::success() const { return isSuccessMessage(); }
bool Message::failure() const { return !isSuccessMessage(); }

std::string Message::getText() const {
  std::string text;
  for (const auto& e : imp_->entries) {
    text += e.text;
    text += '\n';
  }
  return text;
}

int Message::getEntryCount() const { return static_cast<int>(imp_->entries.size()); }

const MessageImp::Entry& Message::entry(int index) const {
  const auto& entries = imp_->entries;
  // back() needs at least one entry, which holds because the MessageImp constructor puts one in
  // and store only adds.
  if (index < 0 || static_cast<size_t>(index) >= entries.size()) return entries.back();
  return entries[static_cast<size_t>(index)];
}

const std::string& Message::getEntryText(int index) const { return entry(index).text; }
int Message::getEntryErrorNum(int index) const { return entry(index).errorNumber; }
int Message::getEntryFacilityCode(int index) const { return entry(index).facilityCode; }

Message& Message::store(const std::string& text, int errorNumber, int facilityCode) {
  // On a failure the entry goes into the list shared by copies of this handle, so those copies
  // show it too.
  if (isSuccessMessage())
    imp_ = arg::counted_ptr<MessageImp>(new MessageImp(text, errorNumber, facilityCode));
  else
    imp_->entries.push_back(MessageImp::Entry{text, errorNumber, facilityCode});
  return *this;
}

Message::operator char*() const {
  if (isSuccessMessage()) return nullptr;
  return Str_Save_Ex(nullptr, getText().c_str());
}

bool Message::RegisterFacilityCode(const std::string& name, int code) {
  // emplace does not replace: the first name registered for a code stays, and a second
  // registration returns false after the assert call.
  auto inserted = facilityTable().emplace(code, name);
  if (!inserted.second) {
    pvk_assert_fn(name.c_str(), __FILE__, __LINE__);
    return false;
  }
  return true;
}

std::string Message::GetFacilityName(int code) {
  const auto& table = facilityTable();
  auto it = table.find(code);
  return it == table.end() ? std::string("Unknown facility code") : it->second;
}

FacilityCodeRegister::FacilityCodeRegister(const std::string& name, int code) {
  Message::RegisterFacilityCode(name, code);
}

// Constructed in the order written; facilityTable creates its map on the first call, so registrars
// in other units may also run earlier.
FacilityCodeRegister regTOKEN_WRITER("TokenWriter", 1000);
FacilityCodeRegister regTOKEN_READER("TokenReader", 1001);
FacilityCodeRegister regNOT_SPECIFIED("Not specified", 0);
