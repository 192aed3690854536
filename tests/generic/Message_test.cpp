/*
 * Checks that Message handles share their entries and that arg::counted_ptr and
 * arg::typed_reference manage an object's lifetime. A default Message refers to one shared success
 * object, and success is decided by that identity, not by text or codes. Storing into a successful
 * handle gives it a failure of its own, while storing into a failure appends an entry that its
 * copies see too. Facility codes carried by the entries are looked up in a registry of names.
 */
#include "generic/Message.h"

#include <string>

#include <gtest/gtest.h>

#include "general/strings.h"
#include "generic/counted_ptr.h"

namespace {

TEST(MessageSuccess, IdentityNotText) {
  Message ok;
  Message copy = ok;
  EXPECT_TRUE(ok.success());
  EXPECT_TRUE(copy.success());
  EXPECT_TRUE(Message::getSucceeded().success());
  EXPECT_TRUE(static_cast<bool>(ok));
  EXPECT_FALSE(!ok);
  // Each entry's text is followed by a newline, even when there is only one.
  EXPECT_EQ(ok.getText(), "Operation completed successfully\n");

  // Same text, error 0, facility 0: still a failure, because it is not the
  // shared object.
  Message lookalike("Operation completed successfully", 0, 0);
  EXPECT_TRUE(lookalike.failure());
  EXPECT_FALSE(lookalike.success());
  EXPECT_FALSE(static_cast<bool>(lookalike));
  EXPECT_TRUE(!lookalike);
}

TEST(MessageStore, OnSuccessDetachesOnlyThatHandle) {
  Message a;
  Message b;
  a.store("disk full", 28, 1000);
  EXPECT_TRUE(a.failure());
  EXPECT_EQ(a.getEntryCount(), 1);
  EXPECT_EQ(a.getText(), "disk full\n");
  EXPECT_TRUE(b.success());
  // The shared message itself never changes.
  EXPECT_EQ(Message::getSucceeded().getEntryCount(), 1);
  EXPECT_EQ(Message().getText(), "Operation completed successfully\n");
}

TEST(MessageStore, OnFailureAppendsForEveryCopy) {
  Message first("cannot read file", 2, 1001);
  Message before = first;
  // store returns the handle itself, so calls can be chained.
  Message& returned = first.store("while loading module", 0, 0);
  EXPECT_EQ(&returned, &first);
  EXPECT_EQ(before.getEntryCount(), 2);
  EXPECT_EQ(before.getText(), "cannot read file\nwhile loading module\n");

  struct Case {
    int index;
    const char* text;
    int error;
    int facility;
  };
  // With two entries, only 0 and 1 select by position. An index outside that range, on either
  // side, yields the last entry, which is why -1 serves as "latest".
  const Case cases[] = {{0, "cannot read file", 2, 1001},
                        {1, "while loading module", 0, 0},
                        {-1, "while loading module", 0, 0},
                        {2, "while loading module", 0, 0},
                        {99, "while loading module", 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(first.getEntryText(c.index), c.text) << c.index;
    EXPECT_EQ(first.getEntryErrorNum(c.index), c.error) << c.index;
    EXPECT_EQ(first.getEntryFacilityCode(c.index), c.facility) << c.index;
  }
}

TEST(MessageAssign, SharesAndReleases) {
  Message failure("broken", 5, 0);
  Message target;
  target = failure;
  EXPECT_TRUE(target.failure());
  target.store("more", 0, 0);
  EXPECT_EQ(failure.getEntryCount(), 2);

  // Assignment points only the target at the success object; the failure it shared keeps both
  // entries.
  target = Message();
  EXPECT_TRUE(target.success());
  EXPECT_EQ(failure.getEntryCount(), 2);

  // Going through a reference keeps compilers from warning about self-assignment. The handle must
  // not drop its entries before taking them again.
  Message& self = failure;
  failure = self;
  EXPECT_EQ(failure.getText(), "broken\nmore\n");
}

TEST(MessageText, CharConversionIsInterned) {
  Message ok;
  EXPECT_EQ(static_cast<char*>(ok), nullptr);

  Message failure("No such option", 0, 0);
  // The implicit conversion hands out a reference-counted string, which the caller has to release,
  // as done below with Str_Delete_Ex.
  char* text = failure;
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "No such option\n");
  EXPECT_GT(Str_RefCount(text), 0);
  Str_Delete_Ex(nullptr, text);
}

// The template argument becomes the entry's facility code, and a handler for the base class still
// reads it.
TEST(MessageFacility, ThrownAndCaughtAsMessage) {
  try {
    throw FacilityMessage<1001>("Unexpected token", 3);
  } catch (const Message& m) {
    EXPECT_TRUE(m.failure());
    EXPECT_EQ(m.getEntryFacilityCode(-1), 1001);
    EXPECT_EQ(m.getEntryErrorNum(-1), 3);
    EXPECT_EQ(m.getText(), "Unexpected token\n");
  }
  FacilityMessage<443> xml("bad element", 0);
  EXPECT_EQ(xml.getEntryFacilityCode(0), 443);
}

TEST(MessageFacility, RegistryNamesAndDuplicates) {
  EXPECT_EQ(Message::GetFacilityName(1000), "TokenWriter");
  EXPECT_EQ(Message::GetFacilityName(1001), "TokenReader");
  EXPECT_EQ(Message::GetFacilityName(0), "Not specified");
  // A message may carry a code that has no registered name, as 443 does above; only the lookup
  // falls back to a fixed text.
  EXPECT_EQ(Message::GetFacilityName(443), "Unknown facility code");
  EXPECT_EQ(Message::GetFacilityName(801), "Unknown facility code");

  EXPECT_FALSE(Message::RegisterFacilityCode("Impostor", 1000));
  EXPECT_EQ(Message::GetFacilityName(1000), "TokenWriter");

  EXPECT_TRUE(Message::RegisterFacilityCode("Test facility", 4242));
  EXPECT_EQ(Message::GetFacilityName(4242), "Test facility");
  // The registering object has no result to test, so a duplicate shows only in the first name
  // staying in place.
  FacilityCodeRegister again("Other name", 4242);
  EXPECT_EQ(Message::GetFacilityName(4242), "Test facility");
}

// An object that counts its live instances.
struct Tracked {
  // The count is shared by the tests below, and each must bring it back to zero for the next one's
  // numbers to hold.
  static int alive;
  Tracked() { ++alive; }
  ~Tracked() { --alive; }
};
int Tracked::alive = 0;

TEST(CountedPtr, ObjectLivesWhileAnyCountedPtrDoes) {
  {
    arg::counted_ptr<Tracked> a(new Tracked);
    EXPECT_EQ(Tracked::alive, 1);
    {
      arg::counted_ptr<Tracked> b(a);
      arg::counted_ptr<Tracked> c(new Tracked);
      EXPECT_EQ(Tracked::alive, 2);
      c = b;  // c's first object goes
      EXPECT_EQ(Tracked::alive, 1);
      EXPECT_EQ(c.get(), a.get());
      c = c;
      EXPECT_EQ(Tracked::alive, 1);
    }
    EXPECT_EQ(Tracked::alive, 1);
  }
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(CountedPtr, WeakHandleSeesNullAfterLastStrongOne) {
  arg::typed_reference<Tracked>* weak = nullptr;
  {
    arg::counted_ptr<Tracked> strong(new Tracked);
    // Allocated by hand so that the handle outlives the block in which the only counted_ptr dies.
    weak = new arg::typed_reference<Tracked>(strong);  // a handle without a strong count
    EXPECT_EQ(weak->get(), strong.get());
  }
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_EQ(weak->get(), nullptr);
  delete weak;  // the body goes with the last handle; the deleter sees NULL
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(CountedPtr, SwapExchangesBodies) {
  arg::counted_ptr<Tracked> a(new Tracked);
  arg::counted_ptr<Tracked> b(new Tracked);
  // The raw addresses are noted before the swap, since afterwards each pointer reports the other's
  // object.
  Tracked* pa = a.get();
  Tracked* pb = b.get();
  a.swap(b);
  EXPECT_EQ(a.get(), pb);
  EXPECT_EQ(b.get(), pa);
  // The argument is the highest possible address, so an ordinary object's address compares below
  // it.
  EXPECT_TRUE(a.less(reinterpret_cast<void*>(~static_cast<uintptr_t>(0))));
}

}  // namespace
