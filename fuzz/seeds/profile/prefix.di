Track 10 Start = 150
Track 1 Start = 0
Last = no end