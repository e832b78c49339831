*************************************************
*                                               *
*      This file is generated automatically     *
*                                               *
*           PLEASE, DO NOT MODIFY IT            *
*                                               *
*************************************************
Version = 2.0.297
Type = 4096
Num Of Sessions = 1
Num Of Tracks = 3
Total Sectors = 1500
Length Of Layer 0 = 1000
Session 01 1st Track = 0
Session 01 Num of Tracks = 3
Session 01 Flags = 0x00001110
Track 01 Start = 0
Track 01 Len = 1500
Track 01 Flags = 0x00004000
Track 01 Pregap = 150
Track 01 Blocking = 2048
Track 02 Start = 1500
Track 02 Len = 200
Track 02 Flags = 0x00084000
Track 02 Pregap = 0
Track 02 Blocking = 2048
Track 03 Start = 1700
Track 03 Len = 5000
Track 03 Flags = 0x00005000
Track 03 Pregap = 0
Track 03 Blocking = 2048
CheckKey = 175350
