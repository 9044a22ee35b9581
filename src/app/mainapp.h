/*
 * Declares the application object that wxEntry creates, whose OnInit shows the updater's window.
 */
#pragma once

#include <wx/app.h>

class MyApp : public wxApp
{
public:
    bool OnInit() override;
};
