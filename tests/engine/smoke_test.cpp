/*
 * Starts the engine over SPTI, checks its build string, and expects 23 from repeated starts or
 * stops.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kokit.h"

TEST(EngineStart, StartsOnTheSystemPassThroughAndStops) {
    char build[16] = {};
    ASSERT_EQ(KoInit(KO_TRANSPORT_SPTI, build), 0);
    EXPECT_STREQ(build, "2.0.297");
    EXPECT_EQ(KoInit(KO_TRANSPORT_SPTI, nullptr), 23);
    EXPECT_EQ(KoTerminate(), 0);
    EXPECT_EQ(KoTerminate(), 23);
}
