#include "catch_up.hpp"

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(CatchUp, NeverDeliveredMeansNoOutcomeWithAStatus) {
  const outcome none;
  outcome ok, notFound, failed, failedWithStatus;
  ok.Status = 200;
  notFound.Status = 404;  // the local server answered: delivered
  failed.Error = "connection refused";
  failedWithStatus.Status = 502;
  failedWithStatus.Error = "";  // an error, present though empty, outweighs the status
  struct Case {
    outcome forward, latest;
    bool due;
  };
  const Case cases[] = {
      {none, none, true},   {failed, failed, true},
      {none, failed, true}, {failedWithStatus, none, true},
      {ok, ok, false},      {notFound, notFound, false},
      {none, ok, false},    // replayed with success since
      {ok, failed, false},  // delivered when it arrived; a later replay failed
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    requestSummary s;
    s.Forward = cases[i].forward;
    s.Latest = cases[i].latest;
    EXPECT_EQ(neverDelivered(s), cases[i].due) << i;
  }
}

TEST(CatchUp, CatchingUpLine) {
  EXPECT_EQ(catchingUpLine(0), "");
  EXPECT_EQ(catchingUpLine(1), "\u25CF catching up: 1 webhook received while no client listened\n");
  EXPECT_EQ(catchingUpLine(3),
            "\u25CF catching up: 3 webhooks received while no client listened\n");
}

}  // namespace
}  // namespace qz
