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
    claimer.Arm(1);
    claimer.Arm(2);
  }

  // One frame as the receive thread handles it: judged in the drain, the loss told after it.
  void Judge(const TNetworkFrame& frame) {
    claimer.OnAddressClaimed(frame);
    claimer.TellLosses();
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
    claimer.Arm(c.ch);
    Judge(ClaimFrom(c.ch, kOwn, c.name));
    auto answers = sent.Take();
    EXPECT_EQ(claimer.Active(c.ch), !c.weLose);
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
  Judge(ClaimFrom(1, kOwn, lower));
  claims.claim[0].Address = kOwn;  // as if the server stored our claim again meanwhile
  Judge(ClaimFrom(1, kOwn, lower));
  EXPECT_EQ(lostAddresses.size(), 1u);
  EXPECT_TRUE(sent.frames.empty());
}

TEST_F(AddressClaimerTest, OnlyClaimsOfOurAddressWhileOurClaimStandsAreContested) {
  const uint8_t lower[8] = {0};
  Judge(ClaimFrom(1, 0x81, lower));  // another address
  claims.claim[1].Address = kNullAddress;
  Judge(ClaimFrom(2, kNullAddress, lower));  // no claim on channel 2
  claimer.Disarm(1);
  Judge(ClaimFrom(1, kOwn, lower));  // no claim standing
  EXPECT_TRUE(lostAddresses.empty());
  EXPECT_EQ(claims.claim[0].Address, kOwn);
}

TEST_F(AddressClaimerTest, TenthContestGivesTheAddressUp) {
  const uint8_t higher[8] = {0, 0, 0, 0, 0, 0, 0, 0xFF};
  for (int contest = 1; contest <= 9; ++contest) {
    Judge(ClaimFrom(1, kOwn, higher));
  }
  EXPECT_EQ(sent.Take().size(), 9u);
  EXPECT_TRUE(claimer.Active(1));
  // A storm of further claims after that costs nothing: no answers, one callback.
  for (int contest = 0; contest < 1000; ++contest) {
    Judge(ClaimFrom(1, kOwn, higher));
    claims.claim[0].Address = kOwn;
  }
  EXPECT_TRUE(sent.frames.empty());
  EXPECT_FALSE(claimer.Active(1));
  EXPECT_EQ(lostAddresses.size(), 1u);
}

TEST_F(AddressClaimerTest, StandsForReturnsAtOnceWhenTheClaimIsLost) {
  const uint8_t lower[8] = {0};
  const TSystemTickSource ticks;
  const uint32_t lost = claimer.Arm(1);
  Judge(ClaimFrom(1, kOwn, lower));
  // Would take 10 s if it waited.
  EXPECT_FALSE(claimer.StandsFor(1, lost, ticks.Now(), 10'000, ticks));
  const uint32_t standing = claimer.Arm(1);
  EXPECT_TRUE(claimer.StandsFor(1, standing, ticks.Now(), 1, ticks));
  // A newer claim does not revive it.
  EXPECT_FALSE(claimer.StandsFor(1, lost, ticks.Now(), 10'000, ticks));
}

// What the callback sees, and a claim it makes again, as the client library would: armed, then
// stored by the server.
struct CallbackProbe {
  static inline TAddressClaimer* claimer = nullptr;
  static inline Claims* claims = nullptr;
  static inline std::vector<bool> activeSeen;
  static inline uint8_t reclaim = 0;  ///< address claimed again from the callback, 0 = none

  static void OnLost(uint32_t address) {
    lostAddresses.push_back(address);
    activeSeen.push_back(claimer->Active(1));
    EXPECT_EQ(claims->claim[0].Address, kNullAddress);
    if (reclaim != 0) {
      claimer->Arm(1);
      claims->claim[0].Address = reclaim;
    }
  }
};

TEST_F(AddressClaimerTest, LossIsCompleteBeforeTheCallbackAndAClaimMadeThereStands) {
  const uint8_t lower[8] = {0};
  const uint8_t higher[8] = {0, 0, 0, 0, 0, 0, 0, 0xFF};
  CallbackProbe::claimer = &claimer;
  CallbackProbe::claims = &claims;
  claimer.SetCallback(CallbackProbe::OnLost);
  for (uint8_t reclaim : {uint8_t{0}, uint8_t{0x81}}) {
    SCOPED_TRACE(int{reclaim});
    CallbackProbe::activeSeen.clear();
    CallbackProbe::reclaim = reclaim;
    claims.claim[0].Address = kOwn;
    claimer.Arm(1);
    Judge(ClaimFrom(1, kOwn, lower));
    EXPECT_EQ(CallbackProbe::activeSeen, std::vector<bool>{false});
    EXPECT_EQ(claimer.Active(1), reclaim != 0);
    if (reclaim == 0) continue;
    // The new claim is defended like any other.
    Judge(ClaimFrom(1, reclaim, higher));
    EXPECT_EQ(sent.Take(), std::vector<TNetworkFrame>{ClaimFrom(1, reclaim, kOurName)});
    EXPECT_TRUE(claimer.Active(1));
  }
}

TEST_F(AddressClaimerTest, EachChannelsClaimStandsOnItsOwn) {
  const uint8_t lower[8] = {0};
  const uint8_t higher[8] = {0, 0, 0, 0, 0, 0, 0, 0xFF};
  for (int lose : {1, 2}) {
    SCOPED_TRACE(lose);
    const int keep = 3 - lose;
    claims.claim[0].Address = claims.claim[1].Address = kOwn;
    claimer.Arm(1);
    claimer.Arm(2);
    Judge(ClaimFrom(lose, kOwn, lower));
    EXPECT_FALSE(claimer.Active(lose));
    EXPECT_EQ(claims.claim[lose - 1].Address, kNullAddress);
    // The other channel's claim is untouched and still defended.
    EXPECT_TRUE(claimer.Active(keep));
    EXPECT_EQ(claims.claim[keep - 1].Address, kOwn);
    Judge(ClaimFrom(keep, kOwn, higher));
    EXPECT_EQ(sent.Take(), std::vector<TNetworkFrame>{ClaimFrom(keep, kOwn, kOurName)});
    EXPECT_EQ(claimer.ContestCount(keep), 1u);
    EXPECT_EQ(claimer.ContestCount(lose), 0u);
  }
}

}  // namespace
}  // namespace tola
