#pragma once
// Homogeneous transforms of a kinematic model and their schema form.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "qox_data_common.pb.h"

namespace kinematics::plugin_common {

// A 4 x 4 homogeneous matrix in row-major order: translation in mMatrix[3], mMatrix[7],
// mMatrix[11]; mMatrix[15] is the homogeneous scale. The scratch values after it belong to
// rotation helpers of the motion planner; nothing here reads them.
struct Transform {
  std::array<double, 16> mMatrix{};
  double mSinA = 0, mCosA = 0, mMinusCosA = 0;
  double mNewAxis0 = 0, mNewAxis1 = 0, mNewAxis2 = 0;
  double mT0 = 0, mT1 = 0, mT2 = 0, mT4 = 0, mT5 = 0, mT6 = 0;
  double mT8 = 0, mT9 = 0, mT10 = 0, mT11 = 0, mT12 = 0, mT13 = 0, mT14 = 0, mT15 = 0;

  static Transform Identity();

  // Rotation about x, y and z in radians: the upper-left block's columns,
  // divided by mMatrix[15], orthonormalised in order and made right-handed.
  std::array<double, 3> GetRotation() const;
  // (mMatrix[3], mMatrix[7], mMatrix[11]) / mMatrix[15]; (0, 0, 0) when mMatrix[15] is 0.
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
