/*
 * Copies the kinematic model's current state into the plugin's own base sample.
 * UpdateChainsOrThrow walks chains, parts and effectors and throws on a mismatch; UpdateChains
 * turns that into an error record, PropReply into a printed line and nullptr. The same sample
 * serves each reply, so fields from the last one stay until overwritten or cleared, and a fault
 * can leave it half updated.
 */
#include "kinematics/plugins/kinematics_plugin.h"

#include <cstdio>
#include <stdexcept>

using orvane_error::Code;

namespace kinematics::plugins {
namespace {

// Go map semantics of the model: a name missing from the index gives entry 0.
int IndexOr0(const std::map<std::string, int>& index, const std::string& name) {
  // A missing name gives 0 even when the list is empty, so callers pass the result through At,
  // which then throws.
  const auto it = index.find(name);
  return it == index.end() ? 0 : it->second;
}

// items[i], or a fault naming what was out of range.
template <typename Vector>
auto& At(Vector& items, int i, const char* what) {
  if (i < 0 || static_cast<size_t>(i) >= items.size())
    throw std::out_of_range(std::string(what) + " index " + std::to_string(i) + " out of range [0:" +
                            std::to_string(items.size()) + "]");
  return items[static_cast<size_t>(i)];
}

bool Reports(qox::data::ObjectiveStatusEnum status) {
  return status == qox::data::IN_PROGRESS || status == qox::data::FINISHED;
}

void UpdateChainsOrThrow(KinematicsPlugin& k) {
  for (size_t i = 0; i < k.mRobot.mForm.AllChains.size(); ++i) {
    // Chain i is matched to part i by position, so both lists must have the same order. Parts
    // beyond the last chain are left as they are.
    if (i >= static_cast<size_t>(k.mBasePropSample.parts_size()))
      throw std::out_of_range("body part index " + std::to_string(i) + " out of range [0:" +
                              std::to_string(k.mBasePropSample.parts_size()) + "]");
    qox::data::BodyPart& part = *k.mBasePropSample.mutable_parts(static_cast<int>(i));
    const auto [root, rootErr] = k.mRobot.GetTransform(part.rootlink());
    for (int j = 0; j < part.effectors_size(); ++j) {
      const std::string linkName = part.effectors(j).effectorlinkname();
      AllEffectorInfo& entry = At(k.mAllEffectors, IndexOr0(k.mAllEffMap, linkName), "effector");
      if (!entry.PropSampEff) throw std::logic_error("effector " + entry.EffectorName + " has no sample entry");
      // KinLink starts at -1, so an entry that was not tied to a link throws here.
      const plugin_common::Transform& linkTransform = At(k.mRobot.mTree.L, entry.KinLink, "link").Transform;
      // Results are written through the entry's pointer, not through part.effectors(j), so
      // PropSampEff has to point at this effector in mBasePropSample.
      qox::data::Effector& eff = *entry.PropSampEff;
      *eff.mutable_endtransform() =
          plugin_common::InternalTransformToOrvaneTransform(linkTransform, linkName, part.name());
      entry.CurrentEndEffectorCapsule.Origin = linkTransform;
      // Only the last objective in the list gets feedback, and only when in progress or finished.
      // The end transform must be set before this, since the errors are taken from it.
      if (eff.objectives_size() > 0 && Reports(eff.objectives(eff.objectives_size() - 1).status())) {
        qox::data::ObjectiveFeedback& last = *eff.mutable_objectives(eff.objectives_size() - 1);
        *last.mutable_currenttransform() = eff.endtransform();
        const qox::data::Transform& target = last.targettransform();
        // Errors are target minus current: a target y of 4.5 with the link at 0.5 gives 4. Without
        // a target position the earlier error values stay.
        if (target.has_position()) {
          const auto [diff, length] = plugin_common::GetDistance(target.position(), eff.endtransform().position());
          *last.mutable_positionerror() = diff;
          last.set_euclideanerror(length);
        }
        if (target.has_eulerangles()) {
          const auto& t = target.eulerangles();
          const auto& c = eff.endtransform().eulerangles();
          auto* e = last.mutable_orientationerror();
          e->set_x(t.x() - c.x());
          e->set_y(t.y() - c.y());
          e->set_z(t.z() - c.z());
        }
      }
      qox::data::Transform rootTransform;
      // When the root link is unknown, the root transform carries just its link name.
      if (root) {
        *rootTransform.mutable_position() = root->Position;
        *rootTransform.mutable_eulerangles() = root->EulerAngles;
        rootTransform.set_part(root->Reference);
      }
      rootTransform.set_linkname(part.rootlink());
      *eff.mutable_roottransform() = std::move(rootTransform);
    }
  }
}

}  // namespace

orvane_error::Error KinematicsPlugin::UpdateChains() {
  try {
    UpdateChainsOrThrow(*this);
    return nullptr;
  } catch (const std::exception& e) {
    return orvane_error::WrapCustom(Code::Uncoded, e.what());
  } catch (...) {
    return orvane_error::WrapCustom(Code::Uncoded, "unknown fault");
  }
}

qox::data::ProprioceptionSample* KinematicsPlugin::PropReply(const qox::data::ProprioceptionSample& received) {
  try {
    UpdateChainsOrThrow(*this);
    for (qox::data::Joint& joint : *mBasePropSample.mutable_rawjoints()) {
      const int k = IndexOr0(mRobot.mJointMap, joint.name());
      joint.set_position(static_cast<float>(At(mLastJointSnapshot, k, "joint")));
      joint.set_velocity(static_cast<float>(At(mLastJointVelSnapshot, k, "joint velocity")));
      joint.set_acceleration(static_cast<float>(At(mLastJointAccSnapshot, k, "joint acceleration")));
      joint.set_torque(static_cast<float>(At(mLastJointTorqueSnapshot, k, "joint torque")));
    }
    // The flag is cleared only after the steps above succeed, so a fault there leaves the
    // workspaces for the next reply.
    if (mFirstPropUpdate) {
      mBasePropSample.set_workspacebytearray(mCompressedWS);
      mFirstPropUpdate = false;
    } else {
      // The sample outlives the reply, so without this the workspaces set by the first one would
      // go out again.
      mBasePropSample.clear_workspacebytearray();
    }
    *mBasePropSample.mutable_objects() = received.objects();
    return &mBasePropSample;
  } catch (const std::exception& e) {
    std::printf("Kinematics plugin panic handled prop reply: %s\n", e.what());
  } catch (...) {
    std::printf("Kinematics plugin panic handled prop reply: unknown fault\n");
  }
  return nullptr;
}

}  // namespace kinematics::plugins
