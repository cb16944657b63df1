/*
 * Tests SharedBytes on ten digits spread over pieces of one string, one of them empty. The tests
 * check that a range comes back as the pieces holding it and that Copy agrees. They also check
 * that the owner lives as long as any share and that a range outside the bytes dies with a message
 * holding "bytes".
 */
#include "testing/loopback_storage/shared_bytes.h"

#include <sys/uio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace loopback_storage {
namespace {

// "0123456789" in the pieces "012", "", "3456", "789" of one string.
SharedBytes::Ptr Digits(std::weak_ptr<const std::string>* watch = nullptr) {
  auto owner = std::make_shared<const std::string>("0123456789");
  // A weak pointer does not keep the owner alive, so a test can see when the last share lets it
  // go.
  if (watch != nullptr) *watch = owner;
  char* base = const_cast<char*>(owner->data());
  const std::vector<iovec> pieces = {
      {base, 3}, {base + 3, 0}, {base + 3, 4}, {base + 7, 3}};
  return std::make_shared<const SharedBytes>(pieces, std::move(owner));
}

std::string Join(const std::vector<iovec>& pieces) {
  std::string text;
  for (const iovec& piece : pieces) {
    text.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    // A '|' after each piece makes the piece boundaries part of the expected string; no pieces
    // give "".
    text += '|';
  }
  return text;
}

TEST(SharedBytesTest, RangesComeAsThePiecesThatHoldThem) {
  const SharedBytes::Ptr bytes = Digits();
  EXPECT_EQ(bytes->size(), 10);
  EXPECT_EQ(bytes->num_pieces(), 3);  // The empty piece is dropped.
  // Cases start and end inside pieces and at their edges; {4, 5} starts inside "3456" and ends
  // inside "789", and {10, 0} asks for nothing right at the end, which must be allowed.
  const struct {
    int64_t offset;
    int64_t length;
    std::string pieces;
  } cases[] = {
      {0, 10, "012|3456|789|"}, {0, 3, "012|"},   {2, 2, "2|3|"},
      {3, 4, "3456|"},          {4, 5, "456|78|"}, {9, 1, "9|"},
      {5, 0, ""},               {10, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<iovec> pieces;
    bytes->AppendPieces(c.offset, c.length, &pieces);
    EXPECT_EQ(Join(pieces), c.pieces) << c.offset << "+" << c.length;
    // The expected copy is the pieces string with its separators removed, so one table checks both
    // calls.
    std::string copy = c.pieces;
    copy.erase(std::remove(copy.begin(), copy.end(), '|'), copy.end());
    EXPECT_EQ(bytes->Copy(c.offset, c.length), copy);
  }
}

TEST(SharedBytesTest, KeepsItsOwnerUntilTheLastShareGoes) {
  std::weak_ptr<const std::string> watch;
  SharedBytes::Ptr bytes = Digits(&watch);
  SharedBytes::Ptr share = bytes;
  // The second share still holds the SharedBytes, and with it the owner.
  bytes.reset();
  EXPECT_FALSE(watch.expired());
  share.reset();
  EXPECT_TRUE(watch.expired());

  const SharedBytes::Ptr text = SharedBytes::Of("abc");
  EXPECT_EQ(text->Copy(0, 3), "abc");
  // An empty string gives zero bytes and no piece.
  EXPECT_EQ(SharedBytes::Of("")->size(), 0);
}

TEST(SharedBytesDeathTest, RangesBeyondTheBytesAreFatal) {
  const SharedBytes::Ptr bytes = Digits();
  std::vector<iovec> pieces;
  // 8 + 3 ends one byte past the ten, and -1 is a negative offset; both fail the CHECK, whose
  // message begins with "bytes".
  EXPECT_DEATH(bytes->AppendPieces(8, 3, &pieces), "bytes");
  EXPECT_DEATH(bytes->AppendPieces(-1, 1, &pieces), "bytes");
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
