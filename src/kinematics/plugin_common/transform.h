#pragma once
// Homogeneous transforms of a kinematic model and their schema form.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "qox_data_common.pb.h"

namespace kinematics::plugin_common {

// A 4 x 4 homogeneous matrix in row-major order: translation in T[3], T[7],
// T[11]; T[15] is the homogeneous scale. The scratch values after it belong to
// rotation helpers of the motion planner; nothing here reads them.
struct Transform {
  std::array<double, 16> T{};
  double sinA = 0, cosA = 0, minusCosA = 0;
  double newAxis0 = 0, newAxis1 = 0, newAxis2 = 0;
  double t0 = 0, t1 = 0, t2 = 0, t4 = 0, t5 = 0, t6 = 0;
  double t8 = 0, t9 = 0, t10 = 0, t11 = 0, t12 = 0, t13 = 0, t14 = 0, t15 = 0;

  static Transform Identity();

  // Rotation about x, y and z in radians: the upper-left block's columns,
  // divided by T[15], orthonormalised in order and made right-handed.
  std::array<double, 3> GetRotation() const;
  // (T[3], T[7], T[11]) / T[15]; (0, 0, 0) when T[15] is 0.
  std::array<double, 3> GetPosition() const;
};

// A capsule around a link, for collision checks of the motion planner; the
// routines here only set Origin.
struct Capsule {
  double Radius = 0;
  double Length = 0;
  Transform Aorigin, Borigin, A, B, Origin;
  Transform T;
  std::vector<double> Weights;
  std::array<double, 6> BoundingBox{};  // min x, y, z, max x, y, z
};

// A schema Transform with the matrix's position and Euler angles (float32).
qox::data::Transform InternalTransformToOrvaneTransform(const Transform& t, const std::string& linkName,
                                                        const std::string& partName);

// a - b in float32, and its Euclidean length (computed in float64).
std::pair<qox::data::Vector3, float> GetDistance(const qox::data::Vector3& a, const qox::data::Vector3& b);

// Position and angles of a matrix as float32 schema vectors.
qox::data::Vector3 PositionVector(const Transform& t);
qox::data::Vector3 EulerVector(const Transform& t);

}  // namespace kinematics::plugin_common
