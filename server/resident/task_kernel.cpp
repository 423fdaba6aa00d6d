#include "server/resident/task_kernel.h"

// No task exists before the resident mode creates one, so there is nobody to switch to.
int TaskYield() { return 0; }
