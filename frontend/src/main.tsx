import { createRoot } from 'react-dom/client';
import './styles.css';

function App() {
  return <div className="boot">Tarnwick</div>;
}

createRoot(document.getElementById('root')!).render(<App />);
