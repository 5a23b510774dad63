// The 60-byte sensor record: field layout, held temperature and field mask,
// magnetometer in body axes, dynamic and differential pressure, pressure
// altitude and absolute pressure.
#include "sensors/sensor_record.h"

#include <string>

#include "sensor_test_support.h"

namespace ugv::test {
namespace {

constexpr double kHalfPi = 1.5707963267948966;

// A suite of its own on the shared fixture, so every test starts from a freshly set up model m and
// drives it with Step and Reset.
class SensorRecordTest : public SensorFixture {};

TEST_F(SensorRecordTest, ZeroAfterResetUntilTheFirstStep) {
    // Running first gives the records something to lose: without these steps the zero checks would
    // pass even if Reset left the records alone.
    Step(57);
    Reset();
    EXPECT_TRUE(AllZero(m.Records.Sensor));
    EXPECT_TRUE(AllZero(m.Records.Gps));
    EXPECT_TRUE(AllZero(m.Records.Display));
    Step(1);
    // One step advances the clock by 1000 microseconds, and the record carries the time at the end
    // of the step, not 0.
    EXPECT_EQ(m.Records.Sensor.timestamp_us, 1000u);
    EXPECT_EQ(m.Records.Sensor.temperature_c, 25.0f);
    EXPECT_EQ(m.Records.Sensor.fields_updated, 8191u);
    Step(99);
    EXPECT_EQ(m.Records.Sensor.temperature_c, 25.0f);
    EXPECT_EQ(m.Records.Sensor.fields_updated, 8191u);
}

TEST_F(SensorRecordTest, FieldsSitAtTheirOffsetsInTheirOrder) {
    // Distinct values in every field: raw accelerometer and gyroscope with
    // distinct biases, noise on the magnetometer and the pressures, a moving
    // vehicle for the dynamic pressure.
    InertialSensorParameters& ip = m.Parameters.Inertial;
    // With both filter switches at 0 the outputs are expected to be the raw values plus noise, so
    // each field can be computed from the signals of the same step.
    ip.AccelFilterSwitch = 0.0;
    ip.GyroFilterSwitch = 0.0;
    const double accelBias[3] = {1.0, 2.0, 3.0};
    const double gyroBias[3] = {0.4, 0.5, 0.6};
    for (int i = 0; i < 3; ++i) {
        ip.AccelBias[i] = accelBias[i];
        ip.GyroBias[i] = gyroBias[i];
    }
    m.Parameters.SensorOutput.SensorTemperature = 21.5;
    m.Parameters.SensorOutput.SensorFieldsMask = 4097.0;
    FloatFreely();
    SetBodyVelocity(10.0, 0.0, 0.0);
    // Steps n = 0 to 6. The GPS noise group, with its period of 200 steps, has run only at n = 0,
    // yet the GPS timestamp checked at the end is 7000, so it has to be refreshed in every step.
    Step(7);
    const SensorRecord& r = m.Records.Sensor;
    const InertialSensorSignals& is = m.Signals.Inertial;
    const SensorRecordSignals& ss = m.Signals.SensorOutput;
    // Reading by byte offset rather than by member name makes a reordered, resized or padded field
    // show up. The last field starts at 56 and takes 4 bytes, which gives the 60.
    EXPECT_EQ(FieldAt<uint32_t>(r, 0), 7000u);
    EXPECT_EQ(FieldAt<uint32_t>(r, 0), m.Signals.TimestampMicros);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("axis " + std::to_string(i));
        const size_t k = static_cast<size_t>(i);
        if (i < 2) {
            EXPECT_EQ(is.AccelRaw[i], accelBias[i]);  // z adds the gravity term
        }
        // The axis index picks the offset: axis z (k = 2) lands at 12, 24 and 36 for the three
        // vectors. The sum is formed first and narrowed to float once.
        EXPECT_EQ(FieldAt<float>(r, 4 + 4 * k), F32(is.AccelRaw[i] + is.AccelNoiseTerm[i]));
        EXPECT_EQ(FieldAt<float>(r, 4 + 4 * k), F32(is.AccelOutput[i]));
        EXPECT_EQ(FieldAt<float>(r, 16 + 4 * k), F32(gyroBias[i] + is.GyroNoiseTerm[i]));
        EXPECT_EQ(FieldAt<float>(r, 28 + 4 * k), F32(ss.MagneticFieldBody[i] + ss.MagNoiseTerm[i]));
    }
    EXPECT_EQ(FieldAt<float>(r, 40), F32(m.Signals.StaticPressure * 0.01));
    // Only the dynamic pressure is scaled from Pa to hPa; the noise term is added afterwards and
    // so is already in hPa.
    EXPECT_EQ(FieldAt<float>(r, 44), F32(0.01 * ss.DynamicPressure + ss.DiffPressureNoiseTerm));
    EXPECT_EQ(FieldAt<float>(r, 48), F32(ss.PressureAltitude));
    EXPECT_EQ(FieldAt<float>(r, 52), 21.5f);
    EXPECT_EQ(FieldAt<uint32_t>(r, 56), 4097u);
    // The named fields of the header's struct are the same bytes.
    EXPECT_EQ(r.gyro_x, FieldAt<float>(r, 16));
    EXPECT_EQ(r.mag_z, FieldAt<float>(r, 36));
    EXPECT_EQ(r.diff_pressure_hpa, FieldAt<float>(r, 44));
    // The GPS record carries the same timestamp.
    EXPECT_EQ(m.Records.Gps.timestamp_us, 7000u);
}

TEST_F(SensorRecordTest, FieldMaskIsFlooredAndWrappedTo32Bits) {
    struct Case {
        double Mask;
        uint32_t Field;
    };
    // The mask is floored, then reduced modulo 2^32: 4294967298.7 becomes 4294967298, less
    // 4294967296 leaves 2. Non-finite masks give 0.
    const Case cases[] = {
        {8191.0, 8191u},       {-1.0, 4294967295u}, {4294967296.0, 0u}, {2.9, 2u},
        {-0.5, 4294967295u} /* floored to -1 */,     {4294967298.7, 2u}, {kNaN, 0u},
        {kInf, 0u},            {-kInf, 0u},         {0.0, 0u},
    };
    for (const Case& c : cases) {
        m.Parameters.SensorOutput.SensorFieldsMask = c.Mask;
        // The mask is read again in each step, so the cases need no Reset between them.
        Step(1);
        EXPECT_EQ(m.Records.Sensor.fields_updated, c.Field) << "mask " << c.Mask;
    }
}

TEST_F(SensorRecordTest, TemperatureIsTheHeldParameter) {
    Step(3);
    m.Parameters.SensorOutput.SensorTemperature = -40.1;
    // Changing the parameter does not touch the record; the new value appears only with the next
    // step.
    EXPECT_EQ(m.Records.Sensor.temperature_c, 25.0f);
    Step(1);
    EXPECT_EQ(m.Records.Sensor.temperature_c, F32(-40.1));
}

TEST_F(SensorRecordTest, DynamicAndDifferentialPressureOfTheBodyVelocity) {
    struct Case {
        double Velocity[3];
        double AxisScale[3];
        double SpeedSquared;
    };
    // Each velocity component is multiplied by its axis scale before squaring. In the last case
    // the products are -1, 1 and -6, so the sum is 1 + 1 + 36 = 38.
    const Case cases[] = {
        {{10.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, 100.0},
        {{0.0, 3.0, 4.0}, {1.0, 1.0, 1.0}, 25.0},
        {{10.0, 0.0, 0.0}, {2.0, 1.0, 1.0}, 400.0},
        {{-1.0, 2.0, -2.0}, {1.0, 0.5, 3.0}, 38.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("speed squared " + std::to_string(c.SpeedSquared));
        // This replaces the whole parameter set, clearing the previous case's scales, so the noise
        // and scale settings have to come after it.
        m.Parameters = ModelParameters{};
        LeaveOutNoise();
        for (int i = 0; i < 3; ++i) {
            m.Parameters.SensorOutput.AirspeedAxisScale[i] = c.AxisScale[i];
        }
        // A non-zero gain makes the coupling visible: about 61 Pa of dynamic pressure raises the
        // pressure altitude by about 0.61 m.
        m.Parameters.SensorOutput.DynamicPressureAltitudeGain = 0.01;
        Reset();
        FloatFreely();
        SetBodyVelocity(c.Velocity[0], c.Velocity[1], c.Velocity[2]);
        Step(1);
        const SensorRecordSignals& s = m.Signals.SensorOutput;
        const double rho = m.Signals.AirDensity;
        const double q = (c.SpeedSquared * rho) * 0.5;
        EXPECT_EQ(s.DynamicPressure, q);
        EXPECT_EQ(m.Records.Sensor.diff_pressure_hpa, F32(0.01 * q));
        // The pressure altitude error per pascal of dynamic pressure.
        EXPECT_EQ(s.PressureAltitude, (q * 0.01 + m.Signals.TruePosition.Altitude) + 0.0);
        EXPECT_EQ(m.Records.Sensor.pressure_altitude_m, F32(s.PressureAltitude));
    }
}

TEST_F(SensorRecordTest, DifferentialPressureNoiseIsAddedToTheScaledDynamicPressure) {
    FloatFreely();
    SetBodyVelocity(10.0, 0.0, 0.0);
    Step(1);
    const SensorRecordSignals& s = m.Signals.SensorOutput;
    // With a zero term the comparison below would hold even if the noise were never added.
    ASSERT_NE(s.DiffPressureNoiseTerm, 0.0);
    EXPECT_EQ(m.Records.Sensor.diff_pressure_hpa,
              F32(0.01 * ((100.0 * m.Signals.AirDensity) * 0.5) + s.DiffPressureNoiseTerm));
}

TEST_F(SensorRecordTest, AirDensityAtFiftyMetres) {
    FloatFreely();
    SetBodyVelocity(10.0, 0.0, 0.0);
    Step(1);
    // Standard atmosphere at 50 m: about 1.2191 kg/m^3, so q is about 61 Pa.
    EXPECT_NEAR(m.Signals.AirDensity, 1.2191, 5e-4);
    // q is 100 * 1.2191 * 0.5 = 60.955 Pa; the density tolerance of 5e-4 shifts it by 0.025, which
    // stays inside the 0.05 allowed here.
    EXPECT_NEAR(m.Signals.SensorOutput.DynamicPressure, 60.95, 0.05);
}

TEST_F(SensorRecordTest, AtRestWithoutNoiseTheBarometerReadsTheOriginAltitude) {
    LeaveOutNoise();
    Step(1);
    const SensorRecord& r = m.Records.Sensor;
    // Exact equality is possible because the noise and dynamic pressure terms are both zero,
    // leaving the true altitude alone.
    EXPECT_EQ(r.pressure_altitude_m, 50.0f);
    EXPECT_EQ(r.diff_pressure_hpa, 0.0f);
    // 101325 Pa * (1 - 0.0065 * 50 / 288.15)^5.2559, about 1007.26 hPa.
    EXPECT_NEAR(r.abs_pressure_hpa, 1007.26, 0.02);
    EXPECT_EQ(r.abs_pressure_hpa, F32(m.Signals.StaticPressure * 0.01));
}

TEST_F(SensorRecordTest, PressureAltitudeChangesOnlyInStepsDivisibleByTen) {
    // At rest the true altitude is constant: only the 100 Hz noise term moves
    // the pressure altitude, and the absolute pressure with it.
    Step(1);
    float altitude = m.Records.Sensor.pressure_altitude_m;
    float pressure = m.Records.Sensor.abs_pressure_hpa;
    // The step above was n = 0, so the count continues at 1 and the changes fall at n = 10, 20 and
    // so on up to 100.
    for (int n = 1; n < 101; ++n) {
        Step(1);
        const SensorRecord& r = m.Records.Sensor;
        if (n % 10 == 0) {
            // This needs successive noise samples that still differ after narrowing to float; the
            // fixed seeds make the outcome repeatable.
            EXPECT_NE(r.pressure_altitude_m, altitude) << "step " << n;
            EXPECT_NE(r.abs_pressure_hpa, pressure) << "step " << n;
        } else {
            EXPECT_EQ(r.pressure_altitude_m, altitude) << "step " << n;
            EXPECT_EQ(r.abs_pressure_hpa, pressure) << "step " << n;
        }
        // Updated in every step, so each comparison is with the step just before, not with the
        // last change.
        altitude = r.pressure_altitude_m;
        pressure = r.abs_pressure_hpa;
    }
}

TEST_F(SensorRecordTest, MagnetometerReadsTheEarthFieldInBodyAxes) {
    struct Case {
        double Yaw;
        // Body x, y, z as combinations of X, Y, Z: body(i) = sum over j of
        // Factor[i][j] * field(j).
        double Factor[3][3];
    };
    const Case cases[] = {
        {0.0, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {kHalfPi, {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}},  // nose east: x = Y, y = -X
        {-kHalfPi, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("yaw " + std::to_string(c.Yaw));
        m.Parameters = ModelParameters{};
        LeaveOutNoise();
        m.Parameters.Attitude.InitialEulerAngles[2] = c.Yaw;
        // The yaw is an initial angle, so it has to be in place before the Reset that starts the
        // run.
        Reset();
        Step(1);
        const double* field = m.Signals.MagneticFieldNed;
        const float record[3] = {m.Records.Sensor.mag_x, m.Records.Sensor.mag_y,
                                 m.Records.Sensor.mag_z};
        for (int i = 0; i < 3; ++i) {
            const double expected =
                (c.Factor[i][0] * field[0] + c.Factor[i][1] * field[1] + c.Factor[i][2] * field[2]) * 1e-05;
            // At zero yaw the sine and cosine are exactly 0 and 1, so the result must match to the
            // bit. At a rounded quarter turn the cosine is only close to 0 and a trace of the
            // other axis leaks in; the 1e-12 keeps the tolerance above zero for a vanishing
            // component.
            if (c.Yaw == 0.0) {
                EXPECT_EQ(record[i], F32(expected)) << i;
            } else {
                EXPECT_NEAR(record[i], expected, 1e-6 * std::fabs(expected) + 1e-12) << i;
            }
        }
    }
}

}  // namespace
}  // namespace ugv::test
