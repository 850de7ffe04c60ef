#pragma once
// The control identifiers of the Win32 main window: how the window tells its controls'
// notifications apart, and how a program outside it finds a control by its name.
enum TFormControlId : int {
    IdBtnStartTest = 101,
    IdLog = 102,
    IdBar1 = 103,
    IdButton1 = 104,
    IdStaticText2 = 105,
    IdLabel1 = 106,
    IdLabel2 = 107,
    IdLabel3 = 108,
};
