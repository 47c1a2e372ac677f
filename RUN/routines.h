// The program's own routines. Each keeps its state in static storage and
// takes and returns nothing; all output goes through the record writer.
//
// The upper-case names here and in RUN/ (VERSION, DISCLAIM, _MAIN, and their
// data: FIRST, VERSNO, BANNER, NOTICE, TSTART, TNOW) are the package's own
// names, kept as its programs spell them: they are routines and variables,
// not macros, though a C++ reader takes upper case for one. What was made up
// for this program, the record writer in console/ and the platform files,
// is named in ordinary C++ style.
#pragma once

// Clears the screen and writes the version banner; on its first call in a
// run it also shows the legal notice and leaves the banner alone on a
// cleared screen.
void VERSION();

// Writes the legal notice and holds it on the screen for as long as its
// waiting line says.
void DISCLAIM();
