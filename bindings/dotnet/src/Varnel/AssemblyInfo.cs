using System.Reflection;
using System.Runtime.CompilerServices;

[assembly: AssemblyTitle("Varnel")]
[assembly: AssemblyDescription("The .NET binding of Varnel, the host library of a family of UHF RFID readers")]
[assembly: AssemblyProduct("Varnel")]
[assembly: AssemblyVersion("1.0.0.0")]
[assembly: AssemblyFileVersion("1.0.0.0")]
[assembly: AssemblyInformationalVersion("1.0.0")]
[assembly: InternalsVisibleTo("Varnel.Tests")]
