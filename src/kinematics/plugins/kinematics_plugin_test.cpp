/*
 * Runs the name lookup, the chain update and the sample reply on a small arm built afresh by
 * OneArm. The model, its index maps, the base sample and the effector entry have to agree with
 * each other; the last test breaks that agreement on purpose to see the faults trapped. The
 * matrices are pure translations, so current angles are 0 and the expected errors follow by plain
 * subtraction.
 */
#include "kinematics/plugins/kinematics_plugin.h"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

namespace kinematics::plugins {
namespace {

using plugin_common::Transform;
using plugin_kinematics::Chain;

Transform Translation(double x, double y, double z) {
  Transform t = Transform::Identity();
  t.mMatrix[3] = x;
  t.mMatrix[7] = y;
  t.mMatrix[11] = z;
  return t;
}

// One arm: chain "left_arm" with root link "shoulder" and effector link "hand";
// a free link "base" and a joint "elbow" in the chain.
std::unique_ptr<KinematicsPlugin> OneArm() {
  auto k = std::make_unique<KinematicsPlugin>();
  auto arm = std::make_shared<Chain>(Chain{"left_arm"});
  k->mRobot.mForm.AllChains = {arm};
  k->mRobot.mTree.L = {{"base", Translation(0, 0, 0), nullptr},
                 {"shoulder", Translation(0, 0.5, 1), arm},
                 {"hand", Translation(0.25, 0.5, 0.75), arm}};
  k->mRobot.mLinkMap = {{"base", 0}, {"shoulder", 1}, {"hand", 2}};
  // The joint "shoulder" shares its name with a link but sits at (9, 9, 9), so a lookup that took
  // the joint first would show.
  k->mRobot.mTree.J = {{"elbow", Translation(0.1, 0.5, 0.9), arm}, {"shoulder", Translation(9, 9, 9), nullptr}};
  k->mRobot.mJointMap = {{"elbow", 0}, {"shoulder", 1}};

  auto* part = k->mBasePropSample.add_parts();
  part->set_name("left_arm");
  part->set_rootlink("shoulder");
  auto* eff = part->add_effectors();
  eff->set_effectorlinkname("hand");
  auto* objective = eff->add_objectives();
  // In progress, so UpdateChains reports on this objective. The target position less the hand's
  // (0.25, 0.5, 0.75) is (0, 4, 3), of length 5.
  objective->set_status(qox::data::IN_PROGRESS);
  objective->mutable_targettransform()->mutable_position()->set_x(0.25f);
  objective->mutable_targettransform()->mutable_position()->set_y(4.5f);
  objective->mutable_targettransform()->mutable_position()->set_z(3.75f);
  objective->mutable_targettransform()->mutable_eulerangles()->set_z(1.0f);
  auto* joint = k->mBasePropSample.add_rawjoints();
  joint->set_name("elbow");

  AllEffectorInfo info;
  info.EffectorName = "hand";
  info.KinLink = 2;
  info.PartName = "left_arm";
  info.PropSampPart = part;
  // Points into k's own sample, so the effector has to be added before this entry is filled, and
  // its list left alone afterwards.
  info.PropSampEff = eff;
  k->mAllEffectors.push_back(info);
  k->mAllEffMap = {{"hand", 0}};
  // One value per snapshot is enough: the sample's single raw joint, "elbow", has index 0.
  k->mLastJointSnapshot = {0.5};
  k->mLastJointVelSnapshot = {1.5};
  k->mLastJointAccSnapshot = {2.5};
  k->mLastJointTorqueSnapshot = {3.5};
  k->mCompressedWS = "gzipped workspaces";
  return k;
}

TEST(RobotTest, GetTransformTable) {
  const auto k = OneArm();
  struct Case {
    const char* name;
    float x, y, z;
    const char* reference;
  } cases[] = {
      {"hand", 0.25f, 0.5f, 0.75f, "left_arm"},
      {"base", 0, 0, 0, "root"},
      {"elbow", 0.1f, 0.5f, 0.9f, "left_arm"},
      {"shoulder", 0, 0.5f, 1, "left_arm"},  // a link before a joint of that name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [pose, err] = k->mRobot.GetTransform(c.name);
    ASSERT_EQ(err, nullptr);
    ASSERT_TRUE(pose);
    EXPECT_FLOAT_EQ(pose->Position.x(), c.x);
    EXPECT_FLOAT_EQ(pose->Position.y(), c.y);
    EXPECT_FLOAT_EQ(pose->Position.z(), c.z);
    EXPECT_EQ(pose->EulerAngles.x(), 0);
    EXPECT_EQ(pose->Reference, c.reference);
  }
  // Neither a link nor a joint has this name, so both lookups fail and the pose is empty.
  const auto [pose, err] = k->mRobot.GetTransform("tail");
  EXPECT_FALSE(pose);
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(err->success());
  EXPECT_EQ(err->description(), "tail is not a valid joint or link name.");
}

TEST(KinematicsPluginTest, UpdateChainsFillsEffectorTransformsAndErrors) {
  auto k = OneArm();
  ASSERT_EQ(k->UpdateChains(), nullptr);
  const auto& eff = k->mBasePropSample.parts(0).effectors(0);
  EXPECT_EQ(eff.endtransform().linkname(), "hand");
  EXPECT_EQ(eff.endtransform().part(), "left_arm");
  EXPECT_FLOAT_EQ(eff.endtransform().position().x(), 0.25f);
  EXPECT_EQ(eff.roottransform().linkname(), "shoulder");
  EXPECT_EQ(eff.roottransform().part(), "left_arm");
  EXPECT_FLOAT_EQ(eff.roottransform().position().z(), 1.0f);
  const auto& objective = eff.objectives(0);
  // Comparing serialized bytes covers link name, part, position and angles in one check.
  EXPECT_EQ(objective.currenttransform().SerializeAsString(), eff.endtransform().SerializeAsString());
  EXPECT_FLOAT_EQ(objective.positionerror().y(), 4.0f);
  EXPECT_FLOAT_EQ(objective.positionerror().z(), 3.0f);
  EXPECT_FLOAT_EQ(objective.euclideanerror(), 5.0f);
  EXPECT_FLOAT_EQ(objective.orientationerror().z(), 1.0f);
  // The capsule receives the link's whole float64 matrix, not the float32 schema form.
  EXPECT_EQ(k->mAllEffectors[0].CurrentEndEffectorCapsule.Origin.mMatrix[3], 0.25);
}

TEST(KinematicsPluginTest, OnlyTheFirstReplyCarriesTheWorkspaces) {
  auto k = OneArm();
  qox::data::ProprioceptionSample received;
  received.add_objects()->set_name("cup");
  // PropReply takes only the objects from the received sample; this joint must not reach the
  // reply, which keeps the base sample's own.
  received.add_rawjoints()->set_name("ignored");
  auto* first = k->PropReply(received);
  ASSERT_EQ(first, &k->mBasePropSample);
  EXPECT_EQ(first->workspacebytearray(), "gzipped workspaces");
  ASSERT_EQ(first->objects_size(), 1);
  EXPECT_EQ(first->objects(0).name(), "cup");
  ASSERT_EQ(first->rawjoints_size(), 1);
  EXPECT_EQ(first->rawjoints(0).position(), 0.5f);
  EXPECT_EQ(first->rawjoints(0).torque(), 3.5f);
  // Both pointers name the same record, so the first reply has to be checked before this call
  // clears its workspaces.
  auto* second = k->PropReply(received);
  ASSERT_EQ(second, &k->mBasePropSample);
  EXPECT_TRUE(second->workspacebytearray().empty());
}

TEST(KinematicsPluginTest, MismatchedModelIsTrappedAndPrinted) {
  auto k = OneArm();
  // The entry's pointers into the parts are stale after this, but the part count is checked first
  // and throws at chain 0, before they are used.
  k->mBasePropSample.mutable_parts()->Clear();  // fewer parts than chains
  testing::internal::CaptureStdout();
  EXPECT_EQ(k->PropReply({}), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Kinematics plugin panic handled prop reply: body part index 0 out of range [0:0]\n");

  auto k2 = OneArm();
  // The chain update still passes and torque is the last snapshot read, so the fault comes after
  // position, velocity and acceleration were set.
  k2->mLastJointTorqueSnapshot.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(k2->PropReply({}), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("joint torque index 0 out of range"), std::string::npos);
}

}  // namespace
}  // namespace kinematics::plugins
