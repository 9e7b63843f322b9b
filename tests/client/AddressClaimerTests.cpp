#include "client/AddressClaimer.h"

#include <gtest/gtest.h>

#include "tests/client/ClientTestSupport.h"

namespace tola {
namespace {

using namespace test;

constexpr uint8_t kOwn = 0x80;
// NAMEs in claim byte order: byte 7 is the most significant.
const uint8_t kOurName[8] = {0x10, 0, 0, 0, 0, 0, 0, 0x80};

TNetworkFrame ClaimFrom(uint8_t ch, uint8_t address, const uint8_t* name) {
  TNetworkFrame frame{ch, address, 0xFF, 0xEE, 0x18};
  std::copy(name, name + 8, frame.begin() + 5);
  return frame;
}

std::vector<uint32_t> lostAddresses;
void RecordLost(uint32_t address) {
  lostAddresses.push_back(address);
}

class AddressClaimerTest : public ::testing::Test {
 protected:
  AddressClaimerTest() {
    lostAddresses.clear();
    for (auto& claim : claims.claim) {
      claim.Address = kOwn;
      std::copy(kOurName, kOurName + 8, claim.Name);
    }
    claimer.SetCallback(RecordLost);
    claimer.Arm();
  }

  Claims claims;
  FrameRecorder sent;
  TAddressClaimer claimer{claims.claim, sent.Sink()};
};

TEST_F(AddressClaimerTest, NamesAreComparedAsLittleEndianNumbers) {
  struct Case {
    const char* what;
    uint8_t ch;
    uint8_t name[8];
    bool weLose;
  };
  // A byte-wise comparison from byte 0 would get the first two cases backwards.
  const Case cases[] = {
      {"lower in the top byte", 1, {0xFF, 0, 0, 0, 0, 0, 0, 0x7F}, true},
      {"higher in the top byte", 1, {0x00, 0, 0, 0, 0, 0, 0, 0x81}, false},
      {"lower in byte 0 only", 2, {0x0F, 0, 0, 0, 0, 0, 0, 0x80}, true},
      {"higher in byte 0 only", 2, {0x11, 0, 0, 0, 0, 0, 0, 0x80}, false},
      {"equal on channel 1", 1, {0x10, 0, 0, 0, 0, 0, 0, 0x80}, true},
      {"equal on channel 2", 2, {0x10, 0, 0, 0, 0, 0, 0, 0x80}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    claims.claim[c.ch - 1].Address = kOwn;
    lostAddresses.clear();
    claimer.Arm();
    claimer.OnAddressClaimed(ClaimFrom(c.ch, kOwn, c.name));
    auto answers = sent.Take();
    EXPECT_EQ(claimer.Active(), !c.weLose);
    if (c.weLose) {
      EXPECT_TRUE(answers.empty());
      EXPECT_EQ(lostAddresses, std::vector<uint32_t>{kOwn});
      EXPECT_EQ(claims.claim[c.ch - 1].Address, kNullAddress);
    } else {
      EXPECT_EQ(answers, std::vector<TNetworkFrame>{ClaimFrom(c.ch, kOwn, kOurName)});
      EXPECT_TRUE(lostAddresses.empty());
    }
  }
}

TEST_F(AddressClaimerTest, LosingCallsTheCallbackOnceAndLaterClaimsAreIgnored) {
  const uint8_t lower[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  claimer.OnAddressClaimed(ClaimFrom(1, kOwn, lower));
  claims.claim[0].Address = kOwn;  // as if the server stored our claim again meanwhile
  claimer.OnAddressClaimed(ClaimFrom(1, kOwn, lower));
  EXPECT_EQ(lostAddresses.size(), 1u);
  EXPECT_TRUE(sent.frames.empty());
}

TEST_F(AddressClaimerTest, OnlyClaimsOfOurAddressWhileOurClaimStandsAreContested) {
  const uint8_t lower[8] = {0};
  claimer.OnAddressClaimed(ClaimFrom(1, 0x81, lower));  // another address
  claims.claim[1].Address = kNullAddress;
  claimer.OnAddressClaimed(ClaimFrom(2, kNullAddress, lower));  // no claim on channel 2
  claimer.Disarm();
  claimer.OnAddressClaimed(ClaimFrom(1, kOwn, lower));  // no claim standing
  EXPECT_TRUE(lostAddresses.empty());
  EXPECT_EQ(claims.claim[0].Address, kOwn);
}

TEST_F(AddressClaimerTest, TenthContestGivesTheAddressUp) {
  const uint8_t higher[8] = {0, 0, 0, 0, 0, 0, 0, 0xFF};
  for (int contest = 1; contest <= 9; ++contest) {
    claimer.OnAddressClaimed(ClaimFrom(1, kOwn, higher));
  }
  EXPECT_EQ(sent.Take().size(), 9u);
  EXPECT_TRUE(claimer.Active());
  // A storm of further claims after that costs nothing: no answers, one callback.
  for (int contest = 0; contest < 1000; ++contest) {
    claimer.OnAddressClaimed(ClaimFrom(1, kOwn, higher));
    claims.claim[0].Address = kOwn;
  }
  EXPECT_TRUE(sent.frames.empty());
  EXPECT_FALSE(claimer.Active());
  EXPECT_EQ(lostAddresses.size(), 1u);
}

TEST_F(AddressClaimerTest, StandsForReturnsAtOnceWhenTheClaimIsLost) {
  const uint8_t lower[8] = {0};
  claimer.OnAddressClaimed(ClaimFrom(1, kOwn, lower));
  EXPECT_FALSE(claimer.StandsFor(10'000));  // would take 10 s if it waited
  claimer.Arm();
  EXPECT_TRUE(claimer.StandsFor(1));
}

}  // namespace
}  // namespace tola
