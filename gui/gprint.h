// SPDX-License-Identifier: GPL-3.0-or-later
// printf-style text on the graphics screen, in the current colour, font and justification.
// Formatted text must be shorter than 140 characters. None of them hides the mouse cursor.
#pragma once

void gprintf(int* x, int* y, const char* format, ...) __attribute__((format(printf, 3, 4)));
void gprintc(int* x, int* y, const char* format, ...) __attribute__((format(printf, 3, 4)));
void gprintxy(int x, int y, const char* format, ...) __attribute__((format(printf, 3, 4)));
