/*
 * Checks the angle, position and distance routines against matrices whose answers can be worked
 * out by hand. Angles are compared within 1e-12 because sines and square roots round, while the
 * positions and distances are small whole numbers that float32 holds exactly.
 */
#include "kinematics/plugin_common/transform.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace kinematics::plugin_common {
namespace {

Transform Matrix(std::array<double, 16> t) {
  Transform out;
  out.mMatrix = t;
  return out;
}

TEST(TransformTest, RotationTable) {
  const double pi = std::numbers::pi;
  // Rotation of 30 degrees about x then the result about y by 20 degrees: R = Ry * Rx.
  const double a = pi / 6, b = pi / 9;
  // The third row starts with -sin(b), which GetRotation turns back into ry = b; its next two
  // entries share the factor cos(b), which cancels in atan2 and leaves a.
  const Transform yx = Matrix({std::cos(b), std::sin(b) * std::sin(a), std::sin(b) * std::cos(a), 0,  //
                               0, std::cos(a), -std::sin(a), 0,                                       //
                               -std::sin(b), std::cos(b) * std::sin(a), std::cos(b) * std::cos(a), 0,  //
                               0, 0, 0, 1});
  struct Case {
    const char* name;
    Transform t;
    std::array<double, 3> angles;
  } cases[] = {
      {"identity", Transform::Identity(), {0, 0, 0}},
      {"90 degrees about z", Matrix({0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), {0, 0, pi / 2}},
      {"y after x", yx, {a, b, 0}},
      // u02 = -1: ry = pi/2 and still the first branch (cos is tiny but positive).
      {"90 degrees about y", Matrix({0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1}), {0, pi / 2, 0}},
      {"scale 2 with translation", Matrix({0, -2, 0, 2, 2, 0, 0, 4, 0, 0, 2, 6, 0, 0, 0, 2}), {0, 0, pi / 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.t.GetRotation();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], c.angles[i], 1e-12) << i;
  }
}

TEST(TransformTest, LeftHandedBlockGivesTheAnglesOfItsNegation) {
  const Transform right = Matrix({0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  Transform left = right;
  // Only the 3 x 3 block is negated; the translation and the scale of 1 stay. The determinant goes
  // from 1 to -1, so GetRotation negates the columns back and both matrices give (0, 0, pi/2).
  for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10}) left.mMatrix[i] = -left.mMatrix[i];
  const auto a = right.GetRotation(), b = left.GetRotation();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-12);
}

TEST(TransformTest, ZeroScaleGivesOriginAndNotANumber) {
  Transform t = Transform::Identity();
  t.mMatrix[3] = 5;
  // Dividing by 0 turns the first column into (infinity, NaN, NaN), so ry is NaN and the second
  // branch is taken, where the z angle is the constant 0. GetPosition tests for 0 first and so
  // never divides the 5.
  t.mMatrix[15] = 0;
  EXPECT_EQ(t.GetPosition(), (std::array<double, 3>{0, 0, 0}));
  const auto r = t.GetRotation();
  EXPECT_TRUE(std::isnan(r[0]));
  EXPECT_TRUE(std::isnan(r[1]));
  EXPECT_EQ(r[2], 0);
}

TEST(TransformTest, SchemaTransformAndDistance) {
  // The scale of 2 halves the stored translation (2, 4, 6) to (1, 2, 3).
  Transform t = Matrix({0, -2, 0, 2, 2, 0, 0, 4, 0, 0, 2, 6, 0, 0, 0, 2});
  const auto s = InternalTransformToOrvaneTransform(t, "wrist", "left_arm");
  EXPECT_EQ(s.position().x(), 1.0f);
  EXPECT_EQ(s.position().y(), 2.0f);
  EXPECT_EQ(s.position().z(), 3.0f);
  EXPECT_FLOAT_EQ(s.eulerangles().z(), static_cast<float>(std::numbers::pi / 2));
  EXPECT_EQ(s.linkname(), "wrist");
  EXPECT_EQ(s.part(), "left_arm");

  qox::data::Vector3 a, b;
  a.set_x(4);
  a.set_y(6);
  a.set_z(3);
  b.set_x(1);
  b.set_y(2);
  b.set_z(3);
  const auto [d, length] = GetDistance(a, b);
  EXPECT_EQ(d.x(), 3.0f);
  EXPECT_EQ(d.y(), 4.0f);
  EXPECT_EQ(d.z(), 0.0f);
  EXPECT_EQ(length, 5.0f);
}

}  // namespace
}  // namespace kinematics::plugin_common
