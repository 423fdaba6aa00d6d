// The built-in three-floor lift model on control variables.
#pragma once

void LiftStep();     // first step of every server pass; one model step per new second
void LiftRemove();   // end of the foreground run: deletes the model's variables
void LiftReset();    // back to uninitialised (tests)
