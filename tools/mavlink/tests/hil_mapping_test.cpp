// Records to messages: time, units, the course wrap; rates; controls to commands.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ugv_mavlink/hil.h"

namespace {

using namespace ugv_mavlink;

// Feeds hand-picked values through the conversions between simulator records and MAVLink HIL
// messages and compares nearly every result for exact equality, so a change in scaling, rounding
// or limiting shows at once. Outgoing data goes from a record plus a separately passed 64-bit time
// to a message; actuator controls come back as commands. The test cases share no state and can run
// in any order. Only the clock remembers earlier calls, so the order of its calls matters.
TEST(TimestampUnwrapper, CountsTheWrapsOfThe32BitRecordTime) {
    TimestampUnwrapper clock;
    EXPECT_EQ(clock.unwrap(1000), 1000u);
    EXPECT_EQ(clock.unwrap(4294967000u), 4294967000u);
    // A value below the previous one counts as a wrap: 296 us remained up to 2^32, plus 704, so
    // 1000 us have passed.
    EXPECT_EQ(clock.unwrap(704), 4294967296u + 704u);       // wrapped once
    EXPECT_EQ(clock.unwrap(704), 4294967296u + 704u);       // same record again: no wrap
    EXPECT_EQ(clock.unwrap(4294967295u), 8589934591u);
    EXPECT_EQ(clock.unwrap(0), 8589934592u);                // wrapped twice
}

TEST(HilMapping, SensorRecordFieldsAndMaskAreCopied) {
    SensorRecord r{};
    r.timestamp_us = 7;
    r.accel_x = 0.1f, r.accel_y = -0.2f, r.accel_z = -9.8f;
    r.gyro_x = 0.01f, r.gyro_y = 0.02f, r.gyro_z = -0.03f;
    r.mag_x = 0.3f, r.mag_y = -0.05f, r.mag_z = 0.45f;
    r.abs_pressure_hpa = 1007.25f, r.diff_pressure_hpa = 0.06f;
    r.pressure_altitude_m = 50.1f, r.temperature_c = 25.0f;
    // 8191 is 2^13 - 1: thirteen low bits, as many as the sensor values compared below.
    r.fields_updated = 8191;
    // The record holds only the low 32 bits (7), so the full time is passed in and must win over
    // the record's own.
    const HilSensor m = to_hil_sensor(r, 4294967296ull + 7);
    EXPECT_EQ(m.time_usec, 4294967296ull + 7);
    // All thirteen inputs differ, so two swapped fields would fail here; both lists must keep the
    // same order.
    EXPECT_EQ((std::array{m.xacc, m.yacc, m.zacc, m.xgyro, m.ygyro, m.zgyro, m.xmag, m.ymag, m.zmag,
                          m.abs_pressure, m.diff_pressure, m.pressure_alt, m.temperature}),
              (std::array{r.accel_x, r.accel_y, r.accel_z, r.gyro_x, r.gyro_y, r.gyro_z, r.mag_x, r.mag_y, r.mag_z,
                          r.abs_pressure_hpa, r.diff_pressure_hpa, r.pressure_altitude_m, r.temperature_c}));
    EXPECT_EQ(m.fields_updated, 8191u);
    EXPECT_EQ(m.id, 0);
}

TEST(HilMapping, GpsRecordFieldsAndCourseRange) {
    GpsRecord r{};
    r.latitude_e7 = -335000000;
    r.longitude_e7 = 1162593683;
    r.altitude_mm = 50000;
    r.eph_cm = 30, r.epv_cm = 40;
    r.ground_speed_cm_s = 141;
    r.velocity_north_cm_s = -100, r.velocity_east_cm_s = -100, r.velocity_down_cm_s = 2;
    // Agrees with the velocity: equal parts south and west are a course of 225 degrees, at
    // sqrt(100^2 + 100^2) = 141 cm/s.
    r.course_cdeg = 22500;
    r.fix_type = 3, r.satellites_visible = 10;
    HilGps m = to_hil_gps(r, 123);
    EXPECT_EQ(m.time_usec, 123u);
    EXPECT_EQ(m.lat, -335000000);
    EXPECT_EQ(m.lon, 1162593683);
    EXPECT_EQ(m.alt, 50000);
    EXPECT_EQ(m.eph, 30);
    EXPECT_EQ(m.epv, 40);
    EXPECT_EQ(m.vel, 141);
    EXPECT_EQ(m.vn, -100);
    EXPECT_EQ(m.ve, -100);
    EXPECT_EQ(m.vd, 2);
    EXPECT_EQ(m.cog, 22500);
    EXPECT_EQ(m.fix_type, 3);
    EXPECT_EQ(m.satellites_visible, 10);
    EXPECT_EQ(m.yaw, 0);  // not available
    // A course rounded up to 360.00 degrees is north, 0.
    r.course_cdeg = 36000;
    EXPECT_EQ(to_hil_gps(r, 0).cog, 0);
    // The largest course below a full turn passes unchanged.
    r.course_cdeg = 35999;
    EXPECT_EQ(to_hil_gps(r, 0).cog, 35999);
}

TEST(HilMapping, DisplayRecordToTrueStateUnits) {
    DisplayRecord r{};
    // Scalar part first: cos 45 and sin 45 degrees make a 90 degree turn about the down axis.
    r.quaternion[0] = 0.70710677f, r.quaternion[3] = 0.70710677f;  // nose east
    r.roll_rate = 0.1f, r.pitch_rate = -0.2f, r.yaw_rate = 0.3f;
    r.velocity_north = 1.234f, r.velocity_east = -2.0f, r.velocity_down = 0.0f;
    r.body_accel_x = 9.80665f, r.body_accel_y = -0.5f, r.body_accel_z = 400.0f;
    const HilStateQuaternion m = to_hil_state(r, {40.1540302, -116.2593683, 50.5}, 99);
    EXPECT_EQ(m.time_usec, 99u);
    EXPECT_EQ(m.attitude_quaternion, (std::array{0.70710677f, 0.0f, 0.0f, 0.70710677f}));
    EXPECT_EQ(m.rollspeed, 0.1f);
    EXPECT_EQ(m.pitchspeed, -0.2f);
    EXPECT_EQ(m.yawspeed, 0.3f);
    EXPECT_EQ(m.lat, 401540302);
    EXPECT_EQ(m.lon, -1162593683);
    EXPECT_EQ(m.alt, 50500);
    EXPECT_EQ(m.vx, 123);
    EXPECT_EQ(m.vy, -200);
    EXPECT_EQ(m.vz, 0);
    EXPECT_EQ(m.true_airspeed, 235);  // |(1.234, -2, 0)| = 2.35 m/s
    EXPECT_EQ(m.xacc, 1000);          // one g
    // -0.5 / 9.80665 is -50.99 thousandths of a g: rounded to nearest, where truncation would give
    // -50.
    EXPECT_EQ(m.yacc, -51);
    EXPECT_EQ(m.zacc, 32767);         // 40.8 g does not fit: limited, not wrapped

    DisplayRecord bad{};
    // Converting NaN to an integer is undefined in C++, so it has to be caught before the cast.
    bad.velocity_north = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(to_hil_state(bad, {}, 0).vx, 0);
}

TEST(FlatEarth, OriginAndScaleAtTheDefaultOrigin) {
    const FlatEarth frame(40.1540302, 116.2593683, 50.0);
    const GeodeticPosition origin = frame.to_geodetic(0.0, 0.0, 0.0);
    // Exact on purpose: a zero offset must return the origin without rounding error.
    EXPECT_EQ(origin.latitude_deg, 40.1540302);
    EXPECT_EQ(origin.longitude_deg, 116.2593683);
    EXPECT_EQ(origin.altitude_m, 50.0);
    // About 111.0 km per degree of latitude and 85.3 km per degree of longitude there.
    const GeodeticPosition p = frame.to_geodetic(1000.0, 1000.0, -2.5);
    EXPECT_NEAR((p.latitude_deg - origin.latitude_deg) * 111034.0, 1000.0, 1.0);
    EXPECT_NEAR((p.longitude_deg - origin.longitude_deg) * 85276.0, 1000.0, 1.0);
    // The third coordinate points down, so -2.5 raises the altitude from 50 to 52.5 m.
    EXPECT_EQ(p.altitude_m, 52.5);
    // Across the antimeridian the longitude wraps.
    const FlatEarth east(0.0, 179.9999, 0.0);
    // 100 m east on the equator is about 0.0009 degrees: 180.0008 becomes -179.9992.
    EXPECT_LT(east.to_geodetic(0.0, 100.0, 0.0).longitude_deg, -179.0);
}

TEST(HilRates, StepsOnWhichAMessageIsDue) {
    // Collects the due step numbers, counted from 1; a step is 1 ms, so 1000 steps are one second.
    auto due_steps = [](double hz, long steps) {
        std::vector<long> due;
        for (long k = 1; k <= steps; ++k) {
            if (due_at_rate(k, hz)) {
                due.push_back(k);
            }
        }
        return due;
    };
    EXPECT_EQ(due_steps(10.0, 1000), (std::vector<long>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
    // Multiples of 333.33 steps fall due on the next whole step, and the fractions do not add up
    // to drift.
    EXPECT_EQ(due_steps(3.0, 1000), (std::vector<long>{334, 667, 1000}));
    EXPECT_EQ(due_steps(0.0, 1000).size(), 0u);
    EXPECT_EQ(due_steps(1000.0, 50).size(), 50u);
    // A rate above the step rate is limited to one message per step.
    EXPECT_EQ(due_steps(5000.0, 50).size(), 50u);
    EXPECT_EQ(due_steps(250.0, 1000).size(), 250u);
}

TEST(HilMapping, ControlsBecomeTheSixteenCommands) {
    HilActuatorControls m;
    for (std::size_t i = 0; i < 16; ++i) {
        // Sixteenths are exact in a float, and each channel gets its own value, so a shifted index
        // would show.
        m.controls[i] = static_cast<float>(i) / 16.0f - 0.5f;
    }
    m.controls[3] = std::numeric_limits<float>::quiet_NaN();
    m.controls[4] = std::numeric_limits<float>::infinity();
    const auto commands = to_commands(m);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 3 || i == 4) {
            // A control that is not finite becomes a zero command, and its neighbours are
            // unaffected.
            EXPECT_EQ(commands[i], 0.0);
        } else {
            EXPECT_EQ(commands[i], static_cast<double>(m.controls[i]));
        }
    }
}

}  // namespace
