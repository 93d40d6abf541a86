/*
 * Looks a name up among the model's links, then among its joints, and turns the matrix found into
 * a position, Euler angles and a reference name. The maps hold indexes into the tree's vectors, so
 * both must be changed together.
 */
#include "kinematics/plugin_kinematics/robot.h"

using orvane_error::Code;

namespace kinematics::plugin_kinematics {
namespace {

constexpr const char* kRootReference = "root";

template <typename Item>
const Item* Find(const std::map<std::string, int>& index, const std::vector<Item>& items, const std::string& name) {
  const auto it = index.find(name);
  // An index outside the vector counts as not found, so GetTransform goes on to the joints or ends
  // in its error instead of reading out of bounds.
  if (it == index.end() || it->second < 0 || static_cast<size_t>(it->second) >= items.size()) return nullptr;
  return &items[static_cast<size_t>(it->second)];
}

}  // namespace

std::pair<std::optional<LinkPose>, orvane_error::Error> Robot::GetTransform(const std::string& name) const {
  plugin_common::Transform t = plugin_common::Transform::Identity();
  std::string reference;
  if (const Link* link = Find(mLinkMap, mTree.L, name)) {
    t = link->Transform;
    reference = link->Chain ? link->Chain->Name : kRootReference;
  } else if (const Joint* joint = Find(mJointMap, mTree.J, name)) {
    t = joint->Transform;
    reference = joint->Chain ? joint->Chain->Name : kRootReference;
  } else {
    return {std::nullopt, orvane_error::WrapCustom(Code::Uncoded, name + " is not a valid joint or link name.")};
  }
  LinkPose pose;
  pose.Position = plugin_common::PositionVector(t);
  pose.EulerAngles = plugin_common::EulerVector(t);
  pose.Reference = std::move(reference);
  return {std::move(pose), nullptr};
}

}  // namespace kinematics::plugin_kinematics
