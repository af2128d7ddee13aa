// The deployment engine's sources take the place of this file.
