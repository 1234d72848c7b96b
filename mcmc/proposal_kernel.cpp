/*
 * Emits the single ProposalKernel<OwnerSegment<2>> instantiation that the header's extern template
 * declaration relies on.
 */
#include "mcmc/proposal_kernel.h"

namespace kest {

template class ProposalKernel<OwnerSegment<2>>;

}  // namespace kest
