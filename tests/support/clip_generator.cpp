// Placeholder until the clip generator lands.
