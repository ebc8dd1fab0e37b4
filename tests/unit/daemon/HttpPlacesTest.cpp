// The browser places: a limit for all and one per client address; a place
// given back is free again for its address, and an address's refusal
// leaves the others' places alone.
#include <gtest/gtest.h>

#include "daemon/ConnectionThread.h"

namespace vd {
namespace {

TEST(HttpPlaces, TotalAndPerAddress) {
  HttpPlaces places;
  // Three places in all, two per address.
  EXPECT_TRUE(places.take("10.0.0.1", 3, 2));
  EXPECT_TRUE(places.take("10.0.0.1", 3, 2));
  EXPECT_FALSE(places.take("10.0.0.1", 3, 2));  // its quota
  EXPECT_EQ(places.heldBy("10.0.0.1"), 2);
  EXPECT_TRUE(places.take("10.0.0.2", 3, 2));   // another address
  EXPECT_FALSE(places.take("10.0.0.3", 3, 2));  // all taken
  EXPECT_EQ(places.heldBy("10.0.0.3"), 0);
  EXPECT_EQ(places.held(), 3);
  places.give("10.0.0.1");
  EXPECT_EQ(places.held(), 2);
  EXPECT_TRUE(places.take("10.0.0.3", 3, 2));
  places.give("10.0.0.9");  // holds none: nothing changes
  EXPECT_EQ(places.held(), 3);
}

TEST(HttpPlaces, ZeroMeansNoLimit) {
  HttpPlaces places;
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(places.take("10.0.0.1", 0, 0));
  EXPECT_TRUE(places.take("10.0.0.1", 100, 0));
  EXPECT_FALSE(places.take("10.0.0.2", 51, 0));
  EXPECT_TRUE(places.take("10.0.0.2", 0, 1));
  EXPECT_FALSE(places.take("10.0.0.2", 0, 1));
  for (int i = 0; i < 51; ++i) places.give("10.0.0.1");
  EXPECT_EQ(places.heldBy("10.0.0.1"), 0);
  EXPECT_EQ(places.held(), 1);
}

}  // namespace
}  // namespace vd
