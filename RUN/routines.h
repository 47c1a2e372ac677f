// The program's own routines. Each keeps its state in static storage and
// takes and returns nothing; all output goes through the record writer.
#pragma once

// Clears the screen and writes the version banner; on its first call in a
// run it also shows the legal notice and leaves the banner alone on a
// cleared screen.
void VERSION();

// Writes the legal notice and holds it on the screen for ten seconds.
void DISCLAIM();
