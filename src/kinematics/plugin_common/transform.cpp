/*
 * Reads position and Euler angles out of 4 x 4 matrices and packs them into float32 schema
 * messages. The matrix arithmetic stays in float64 until ToVector3 narrows the result, while
 * GetDistance starts from vectors that are already float32. Nothing here changes a Transform or
 * keeps state between calls.
 */
#include "kinematics/plugin_common/transform.h"

#include <cmath>

namespace kinematics::plugin_common {
namespace {

using Vec = std::array<double, 3>;

double Dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec Scale(const Vec& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec Sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec Cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// A zero vector gives NaN components (0 times infinity), which GetRotation passes on instead of
// failing.
Vec Normalised(const Vec& a) { return Scale(a, 1.0 / std::sqrt(Dot(a, a))); }

qox::data::Vector3 ToVector3(const std::array<double, 3>& v) {
  qox::data::Vector3 out;
  out.set_x(static_cast<float>(v[0]));
  out.set_y(static_cast<float>(v[1]));
  out.set_z(static_cast<float>(v[2]));
  return out;
}

}  // namespace

Transform Transform::Identity() {
  Transform t;
  t.mMatrix[0] = t.mMatrix[5] = t.mMatrix[10] = t.mMatrix[15] = 1;
  return t;
}

std::array<double, 3> Transform::GetRotation() const {
  const double w = mMatrix[15];
  const Vec c0{mMatrix[0] / w, mMatrix[4] / w, mMatrix[8] / w};
  const Vec c1{mMatrix[1] / w, mMatrix[5] / w, mMatrix[9] / w};
  const Vec c2{mMatrix[2] / w, mMatrix[6] / w, mMatrix[10] / w};
  // Gram-Schmidt: u0 keeps the direction of c0, u1 loses its part along u0, and u2 loses its parts
  // along both. The order matters, since later columns are bent to fit earlier ones.
  Vec u0 = Normalised(c0);
  Vec u1 = Normalised(Sub(c1, Scale(u0, Dot(c1, u0))));
  Vec w2 = Sub(c2, Scale(u0, Dot(c2, u0)));
  w2 = Sub(w2, Scale(u1, Dot(w2, u1)));
  Vec u2 = Normalised(w2);
  // A negative triple product means a left-handed set; negating all three columns flips the
  // determinant's sign and keeps them orthonormal.
  if (Dot(u0, Cross(u1, u2)) < 0) {
    u0 = Scale(u0, -1);
    u1 = Scale(u1, -1);
    u2 = Scale(u2, -1);
  }
  // For R = Rz * Ry * Rx the last entry of the first column is -sin(ry), so an entry of -1 gives
  // ry = pi/2.
  const double ry = std::asin(-u0[2]);
  // cos(ry) is a tiny positive number even at ry = pi/2; only angles that are
  // not numbers take the second branch.
  if (std::cos(ry) > 0) return {std::atan2(u1[2], u2[2]), ry, std::atan2(u0[1], u0[0])};
  return {std::atan2(-u2[1], u1[1]), ry, 0.0};
}

std::array<double, 3> Transform::GetPosition() const {
  if (mMatrix[15] == 0) return {0, 0, 0};
  return {mMatrix[3] / mMatrix[15], mMatrix[7] / mMatrix[15], mMatrix[11] / mMatrix[15]};
}

qox::data::Vector3 PositionVector(const Transform& t) { return ToVector3(t.GetPosition()); }
qox::data::Vector3 EulerVector(const Transform& t) { return ToVector3(t.GetRotation()); }

qox::data::Transform InternalTransformToOrvaneTransform(const Transform& t, const std::string& linkName,
                                                        const std::string& partName) {
  qox::data::Transform out;
  *out.mutable_position() = PositionVector(t);
  *out.mutable_eulerangles() = EulerVector(t);
  out.set_linkname(linkName);
  out.set_part(partName);
  return out;
}

std::pair<qox::data::Vector3, float> GetDistance(const qox::data::Vector3& a, const qox::data::Vector3& b) {
  qox::data::Vector3 d;
  d.set_x(a.x() - b.x());
  d.set_y(a.y() - b.y());
  d.set_z(a.z() - b.z());
  // Widened before squaring, so large float32 differences do not overflow; (3, 4, 0) gives 9 + 16
  // = 25 and a length of 5.
  const double sum = static_cast<double>(d.x()) * d.x() + static_cast<double>(d.y()) * d.y() +
                     static_cast<double>(d.z()) * d.z();
  return {d, static_cast<float>(std::sqrt(sum))};
}

}  // namespace kinematics::plugin_common
