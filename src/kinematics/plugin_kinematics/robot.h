#pragma once
// A robot's kinematic model: its link and joint tree and its chains.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kinematics/plugin_common/transform.h"
#include "orvane_error/error.h"
#include "qox_data_common.pb.h"

namespace kinematics::plugin_kinematics {

struct Chain {
  std::string Name;
};

struct Link {
  std::string Name;
  plugin_common::Transform Transform;  // current world transform
  std::shared_ptr<const plugin_kinematics::Chain> Chain;  // none: the link belongs to no chain
};

struct Joint {
  std::string Name;
  plugin_common::Transform Transform;  // current transform
  std::shared_ptr<const plugin_kinematics::Chain> Chain;
};

struct Tree {
  std::vector<Joint> J;
  std::vector<Link> L;
};

struct Form {
  std::vector<std::shared_ptr<const plugin_kinematics::Chain>> AllChains;
};

// Where a link or joint is, as the sample encoder reports it.
struct LinkPose {
  qox::data::Vector3 Position;
  qox::data::Vector3 EulerAngles;
  std::string Reference;  // the chain's name, or "root"
};

// The model. The inverse-kinematics solvers, effector targets and grippers of
// the motion planner are not part of this library, so Robot carries only what
// the transform routines read.
struct Robot {
  plugin_kinematics::Tree mTree;
  std::map<std::string, int> mJointMap;  // joint name -> index in mTree.J
  std::map<std::string, int> mLinkMap;   // link name -> index in mTree.L
  plugin_kinematics::Form mForm;

  // The current pose of a link (taken first) or joint. An unknown name fails
  // with "<name> is not a valid joint or link name." (a failure record, Code::Uncoded).
  std::pair<std::optional<LinkPose>, orvane_error::Error> GetTransform(const std::string& name) const;
};

}  // namespace kinematics::plugin_kinematics
