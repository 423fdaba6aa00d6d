// The cooperative task kernel. Until the first task is created (always, in foreground mode)
// there is no running task: TaskYield returns at once, so the server loop runs unchanged.
#pragma once

int TaskYield();
