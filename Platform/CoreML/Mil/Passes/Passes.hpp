#pragma once

// The passes over a function's steps after its statements are built, one file each, run in the
// order of runPasses. Each reads the graph as it was when it began (StepGraph::refresh) and
// leaves it refreshed.

#include "Platform/CoreML/Mil/StepGraph.hpp"

namespace coreml::mil {

/// The passes in their order, after the statements are built.
void runPasses(StepGraph& graph);

/// Before the statements are built: the layouts a value may be stored in to spare a transpose
/// (GraphFacts::layoutOffers).
void planLayouts(StepGraph& graph);

/// Steps whose results reach no output and that touch no state are left out.
void removeDeadSteps(StepGraph& graph);
/// A linear layer applies the relu, silu or scaling by a constant that alone reads its result.
void absorbActivations(StepGraph& graph);
/// A multiplication by a positive constant that alone feeds a softmax is done by the softmax.
void scaleSoftmaxInputs(StepGraph& graph);
/// Runs of pads, reshapes and slices of fixed shapes become one rearranging copy (CopyPlan).
void fuseRearrangements(StepGraph& graph);
/// Attention's products, position-score shift, scaling and softmax become one step.
void fuseAttention(StepGraph& graph);
/// Linear layers with prepared weights that read the same input (attention's query, key and
/// value) become one product over their weights side by side, each part written to its own
/// result: the input is converted once and the pool runs one loop instead of one per layer.
void joinLinears(StepGraph& graph);
/// A convolution whose channels are halved by a gated linear unit (split in two along the
/// channels, the second half through a sigmoid, multiplied by the first) writes the unit's
/// result itself: the split and the sigmoid go, the multiplication hands the result on.
void absorbGatedLinearUnits(StepGraph& graph);
/// A batch norm of constant statistics whose input the step before it alone makes (a
/// depthwise convolution) is applied by that step as it writes its result, and so is a silu
/// that alone reads the norm: both then only hand the value on.
void absorbChannelAffines(StepGraph& graph);
/// A convolution followed by a residual block's add and a relu writes the block's result itself.
void absorbFollowingOps(StepGraph& graph);
/// A linear layer or time-major pointwise convolution whose result, passed on unchanged,
/// is added to a value made before it (a residual block's sum) adds that value itself, and
/// writes the layer norm of the sum over its rows as well when one follows (and a norm of
/// that norm).
void absorbResidualAdds(StepGraph& graph);
/// Products whose result a following select masks along its last axis compute only up to
/// the mask's last kept entry (attention over a key cache's filled slots).
void limitProductsToMasks(StepGraph& graph);
/// Each step releases the runtime values it reads for the last time.
void computeReleases(StepGraph& graph);
/// A key-value cache update may write into its state's buffer directly.
void findStateUpdatesInPlace(StepGraph& graph);

}  // namespace coreml::mil
