*************************************************
*                                               *
*      This file is generated automatically     *
*                                               *
*           PLEASE, DO NOT MODIFY IT            *
*                                               *
*************************************************
Num Of Sessions = 1
Track 01 Start = -150
Track 01 Blocking = 0x00000100
CheckKey = 268961
