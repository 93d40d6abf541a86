#pragma once
// A kinematic model attached to a robot session's sample encoder: it fills the
// spatial transforms of outgoing samples and answers proprioception samples
// from the model's own state.
//
// Used by the thread that encodes the session's samples; not thread-safe.

#include <map>
#include <string>
#include <vector>

#include "kinematics/plugin_common/transform.h"
#include "kinematics/plugin_kinematics/robot.h"
#include "orvane_error/error.h"
#include "qox_data_motor.pb.h"
#include "qox_robot.pb.h"

namespace kinematics::plugins {

// One end effector of the model and where it lives in the base sample.
struct AllEffectorInfo {
  std::string EffectorName;
  int KinLink = -1;  // index of the effector's link in mRobot.mTree.L
  bool IsValid = false;
  plugin_common::Capsule CurrentEndEffectorCapsule;
  plugin_common::Capsule PreviousEndEffectorCapsule;
  std::string PartName;
  int PartIdx = 0, ControlIdx = 0, EffectorIdx = 0;
  // Elements of mBasePropSample (owned by it; valid while its lists keep their
  // length).
  qox::data::BodyPart* PropSampPart = nullptr;
  qox::data::Effector* PropSampEff = nullptr;
  qox::data::ObjectiveCommand ObjectiveCmd;
  double PathGranularity = 0;
};

// The model's state. The motion planner's queues, the inverse-kinematics
// solvers and the quadruped gait controller are not part of this library; the
// fields here are the ones the transform and reply routines use, plus the
// model's plain settings.
struct KinematicsPlugin {
  plugin_kinematics::Robot mRobot;
  plugin_kinematics::Robot mMotorControlRobot;
  bool mFirstFlag = true;
  // Cleared by the first PropReply of this model, which carries mCompressedWS.
  bool mFirstPropUpdate = true;
  bool mKillMovement = false;
  double mGranularity = 0;
  std::string mCompressedWS;  // gzip of the serialized Workspaces of the robot
  qox::data::ProprioceptionSample mBasePropSample;
  std::vector<AllEffectorInfo> mAllEffectors;
  std::map<std::string, int> mAllEffMap;  // effector link name -> index in mAllEffectors
  std::vector<double> mLastJointSnapshot, mLastJointVelSnapshot, mLastJointAccSnapshot, mLastJointTorqueSnapshot;
  std::string mDir;
  int mPropErrorCount = 0;
  std::map<std::string, qox::data::Joint::JointTypeEnum> mTypeMap;
  bool mIsSim = false, mUseCustomGait = false, mVerbose = false;
  int64_t mLastLocomotionTime = 0;
  int64_t mLocomotionSafetyThresholdMilliSec = 0;
  qox::robot::Robot mRobotDetails;

  // Recomputes the effector transforms of mBasePropSample from the model. A
  // model and a base sample that do not match (too few parts, an effector
  // entry or link index out of range) fail with the fault's text; the sample
  // may then be partly updated.
  orvane_error::Error UpdateChains();

  // Answers a received proprioception sample: the base sample with current
  // effector transforms and joint values, the received sample's objects, and
  // the compressed workspaces on the model's first reply only. Returns the
  // model's own record (not a copy), or nullptr after a fault, which is printed
  // to standard output as "Kinematics plugin panic handled prop reply: <fault>".
  qox::data::ProprioceptionSample* PropReply(const qox::data::ProprioceptionSample& received);
};

}  // namespace kinematics::plugins
