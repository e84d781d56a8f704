import { createRoot } from 'react-dom/client';
import { App } from './features/app/App';
import { fontsInUse, warmUp } from './lib/fonts';
import './styles.css';

createRoot(document.getElementById('root')!).render(<App />);
warmUp(fontsInUse());
